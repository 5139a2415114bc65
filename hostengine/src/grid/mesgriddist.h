// The distribution result of a distributed table's close on the grid: the members the grid made, each with
// its table name and the node that holds it, and the table's name on the grid. The member close registers
// these members as a grid cluster on the data server.
#pragma once

#include <cstdint>

struct mesgridnode_t;

// One grid member: its table name (zero-filled after the name) and its node (the library's node entry).
struct mesgriddistent_t {
  char name[32];
  const mesgridnode_t *node;
};

struct mesgriddist_t {
  int32_t count;
  mesgriddistent_t *members;  // count entries, from the module pool
  int32_t tablenamelen;
  char tablename[32];
};

// Frees the result's member entries and empties it.
void hpxgridbuffree(mesgriddist_t *dist);

// A list of names from the grid in UTF-16: `count` names, each `lengths[i]` code units at `offsets[i]`.
struct mesgridnamelist_t {
  int32_t count;
  char16_t *names;
  int32_t *lengths;
  int32_t *offsets;
  int32_t bytes;
};

struct mesgridlib_t;
struct mesgridecb_t;
// Reads a name list of the grid whose count is set: the byte lengths, the names, transcoded into UTF-16
// (lengths become code units, offsets running sums). 0 or a status; on failure the list is cleared.
int32_t RetrieveNameList(mesgridlib_t *lib, mesgridnamelist_t *list);
// Frees a name list's arrays and zeroes it.
void ClearNameList(mesgridecb_t *ecb, mesgridnamelist_t *list);
