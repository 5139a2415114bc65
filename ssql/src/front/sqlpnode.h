// The node makers of the SQL grammar's actions: nodes and leaves from the statement pool of the current
// parse, and child slots set and read over a node's overflow blocks. Used only inside a parse.
#pragma once

#include <cstdint>

#include "sqltoken.h"

struct sql_node_t;

// A zero-filled node of the code (-1: a list whose code the parent rule sets later).
sql_node_t *SQLPmakenode(int32_t code);
// A name leaf: the first 32 characters of the value's text, blank padded, and their count.
sql_node_t *SQLPmakename(int32_t code, const sql_tokval_t *value);
// A text leaf (LITC, LABL): the text in the leaf's buffer when it fits with its NUL, else a pool copy.
sql_node_t *SQLPmakelit(int32_t code, const sql_tokval_t *value);
// A leaf of EXTQ form: the length and a statement-pool copy of the text.
sql_node_t *SQLPmakestr(int32_t code, const sql_tokval_t *value);
// Gives the node back to the free list of the current context.
void SQLPfreenode(sql_node_t *node);
// Sets child i (-1 appends); a null child may clear a slot below the last one. Refusals end the parse.
void SQLPsetnode(sql_node_t *parent, int32_t i, sql_node_t *child);
// Child i (possibly null); a child beyond the parent's blocks ends the parse.
sql_node_t *SQLPgetnode(sql_node_t *parent, int32_t i);
