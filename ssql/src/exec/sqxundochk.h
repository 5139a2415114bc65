// The target of a row-changing statement (INSERT, UPDATE): whether its changes can be undone under the
// statement's UNDO_POLICY, record-level control switched on where that makes undo possible, the reopen for
// update when the statement also reads the table; and the note on the rows such a statement changed.
#pragma once

#include <cstdint>

#include "sqlctx.h"

// Undo modes of a target.
constexpr int32_t SQX_UNDO_NO = 0;      // changes cannot be undone
constexpr int32_t SQX_UNDO_RECLEV = 1;  // through record-level control: the operator keeps the changed rows' ids
constexpr int32_t SQX_UNDO_TABLE = 2;   // the table undoes its own changes

// The update mode a target is reopened in.
constexpr uint32_t SQX_REOPEN_UPDATE = 0x4408;

// Prepares the target entry of a statement (word "INSERT" or "UPDATE") at its start: the undo mode and
// whether the target was left as it was opened (1) or reopened for update (0, mode 0x4408 recorded in the
// entry). 0 to go on (message 662 and status bit 0x1 when nothing can be undone); 1 to fail the statement
// with status bit 0x2 after its messages (661 when UNDO_POLICY=REQUIRED cannot be met, 672 with the word
// when the reopen for update fails, the status message of a reopen answering 0x4000B).
int32_t sqxundochk(sql_stmtctx_t *ctx, sql_opentab_t *target, const char *word, int32_t *undomode,
                   int32_t *notreopened);

// Issues message 673, a note composed of SQL message pieces (at most 300 characters) on the rows of a
// failed statement: the first count of rows changed (678 or 679), inserted or updated (675 for message 674,
// else 677), in the library and member (680; blank-padded names of 8 and 32 characters), the second count
// (681 or 682), 683, their difference (684 or 685), the given message 674 (INSERT) or 676 (UPDATE), and 686.
void sqxundomsg(int32_t msgno, const char *libref, const char *member, int64_t first, int64_t second);
