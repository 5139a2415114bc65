// Kerberos tickets of the supervisor's Hadoop domains: one credential cache per keytab, user and realm in
// the log directory, obtained with "kinit", read back with "klist" and renewed by a background thread; and
// the local clock and date-time distance the thread works with.
#pragma once

#include <atomic>
#include <cstdint>

struct hps_gcb_t;
struct qv_proc_t;

constexpr int HPS_TKT_CACHE_MAX = 1024;     // the cache file name's area
constexpr uint32_t HPS_TKT_EARLY = 300;     // usual seconds before its deadline a ticket is renewed
constexpr uint32_t HPS_TKT_RENEWABLE = 900; // renew-until beyond expiry by more than this: renewable
constexpr uint32_t HPS_TKT_RETRY = 60;      // usual pause before a ticket that got nothing is tried again

// The renewal thread's margin before a deadline and its pause after a round that got nothing lasting, in
// seconds: VORN_TKT_EARLY (0 to 86400) and VORN_TKT_RETRY (1 to 86400, 0 keeps 60: a pause of nothing would
// run kinit without end against a KDC that is down) read at start, else HPS_TKT_EARLY and HPS_TKT_RETRY.
// The thread reads them at every round, so a test in the supervisor's own process may set short ones.
extern std::atomic<uint32_t> hps_tktearly, hps_tktretry;

// One ticket (zero-filled at creation; texts are hsmalloc'ed, the cache directory is the control block's).
struct hps_ticket_t {
  char *user;  // HADOOPUSER, null when the domain has none
  int32_t user_len;
  char *realm;  // HADOOPREALM, may be null
  int32_t realm_len;
  char *keytab;  // HADOOPKEYTAB
  int32_t keytab_len;
  const char *cachedir;
  int32_t cachedir_len;
  char *cache;  // HPS_TKT_CACHE_MAX bytes: "<dir>/krb5cc_<principal user>_<realm or defaultrealm>"
  int32_t cache_len;
  int32_t got_ticket;   // 1 once kinit obtained a ticket
  int32_t renewable;    // 1 once renew-until was found more than 900 seconds past expiry
  int32_t expires[6];   // year, month, day, hour, minute, second (local time)
  int32_t renew_until[6];
  hps_ticket_t *next;
  int64_t pause_until;  // the renewal thread's own: monotonic second before which it is not due again
};

// Obtains the ticket with "kinit -c cache -k -t keytab principal": kinit's exit status (0 success, and
// got_ticket set), 1 when the cache name cannot be built, 2 when the completion object cannot be made, or
// the launch status. A failure writes "Error: could not get Kerberos ticket. ..." to the log.
int hpgetticket(hps_ticket_t *ticket);
// Reads the cache with "klist -c cache" into expires and renew_until and sets renewable: 0 when the output
// was read, else klist's exit status or the launch status, 2 when the completion object cannot be made.
int getklist(hps_ticket_t *ticket);
// Parses klist output (at most `length` bytes) into the ticket's times and renewable flag.
void hpsklistparse(hps_ticket_t *ticket, const char *text, int32_t length);
// Runs the renew command "kinit -c cache -R -k -t keytab [user][@realm]": its status as hpgetticket's.
int hpsrenewcmd(hps_ticket_t *ticket);

// Adds a ticket for every Hadoop libname with Kerberos on of the control block's libname list that no
// ticket covers yet (keytab, user and realm), under the ticket lock (made on first use), and starts the
// renewal thread once the list is not empty. A ticket that cannot be obtained is dropped.
void hpsaddtickets(hps_gcb_t *gcb);
// The renewal thread (argument: the control block); never returns.
void *hpsrenewtkt(void *gcb);
// What the renewal thread sleeps before its next round, in seconds, for the list at the local time `now`
// and the monotonic second `mono` (the list is held under the ticket lock by the caller).
uint32_t hpstktwait(const hps_ticket_t *list, const int32_t now[6], int64_t mono);

// Seconds between two date-times {year, month, day, hour, minute, second}, whichever comes first
// (Gregorian calendar, days of 86400 seconds, no time zones); distances beyond 32 bits give 0xFFFFFFFF.
uint32_t hpstimediff(const int32_t a[6], const int32_t b[6]);
// The local date and time: 0, or 0x803FC009 when the clock cannot be read.
int32_t hpsnowdate(int32_t *month, int32_t *day, int32_t *year);
int32_t hpsnowtime(int32_t *hour, int32_t *minute, double *seconds);

// The completion of a Kerberos program: reads the process's exit status (511 when it cannot be read) and
// posts it to the completion object `done` (an hps_tktdone_t).
void hpslaunchdone(qv_proc_t *launch, void *done, void *unused1, void *unused2);
