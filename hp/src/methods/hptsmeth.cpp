// Filling of the table-services method vector: the member access layer's and the library/member
// interface's operations in the slot order the table services index them by.
#include "hptsmeth.h"

void hptsmethinit(hp_tsmeth_t *v) {
  v->xoclose = xoclose;
  v->xoforce = xoforce;
  v->xoinfo = xoinfo;
  v->xoeng37 = xoeng37;
  v->xoopen = xoopen;
  v->xoseteof = xoseteof;
  v->xoreopen = xoreopen;
  v->xoeng120 = xoeng120;
  v->xoorder = xoorder;
  v->xoeng116 = xoeng116;
  v->xoeng117 = xoeng117;
  v->xhleng23 = xhleng23;
  v->xhlopt = xhlopt;
  v->xowhere = xowhere;
  v->xopoint = xopoint;
  v->xoseek = xoseek;
  v->xodelete = xodelete;
  v->xoupdate = xoupdate;
  v->xorecbuf = xorecbuf;
  v->xvfind = xvfind;
  v->xvname = xvname;
  v->xvclear = xvclear;
  v->xvupdate = xvupdate;
  v->xvputi = xvputi;
  v->xvputd = xvputd;
  v->xvpute = xvpute;
  v->xvfindn = xvfindn;
  v->xhldef = xhldef;
  v->xhlbuf = xhlbuf;
  v->xhlbufset = xhlbufset;
  v->xhlassign = xhlassign;
  v->xhlswap = xhlswap;
  v->xhldasgn = xhldasgn;
  v->xhlnext = xhlnext;
  v->xhlinfo = xhlinfo;
  v->xhlconninfo = xhlconninfo;
  v->xdxst = xdxst;
  v->xddel = xddel;
  v->xddopen = xddopen;
  v->xddread = xddread;
  v->xddclose = xddclose;
  v->xicreate = xicreate;
  v->xidrop = xidrop;
  v->xikobtn = xikobtn;
  v->xikstat = xikstat;
}
