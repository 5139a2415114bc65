; Message group 3: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#13 %3zThe statement is valid; it was not run.
#15 The statement's tree after preparation:
#18 %1zThe statement kind %d (%s) cannot be run here.
#21 %2zGROUP BY without aggregate functions is read as ORDER BY.
#22 %1zAn aggregate function stands inside the argument of another aggregate function.
#23 %1zAn aggregate function cannot stand in a WHERE or GROUP BY clause.
#24 %2zGROUP BY without aggregate functions in a nested query is ignored.
#25 %2zAggregate functions stand in a query that is no select: they are left as they are.
#26 %1zThe argument of an aggregate function is no column or expression.
#27 The statement's tree before aggregation:
#28 The statement's tree after aggregation:
#30 %1zThe character item %*s has a numeric format or informat.
#31 %1zThe numeric item %*s has a character format or informat.
#33 %1zOnly character values can be concatenated.
#34 %2zThe concatenation is longer than 32767 characters: it is cut to 32767.
#36 %1zThe operands of %s must be numeric.
#37 an operator
#38 +
#39 -
#40 *
#41 /
#42 unary -
#43 **
#44 unary +
#45 IN
#46 BETWEEN
#47 IS NULL
#48 IS NOT NULL
#49 =
#50 ^=
#51 <
#52 <=
#53 >
#54 >=
#55 MIN
#56 MAX
#57 %1zThe operands of %s are not all of one type, numeric or character.
#61 %1zThe function %s needs a numeric argument.
#63 %1zValue %d of the VALUES row %d does not have the type of its column.
#64 %1zThe column %*s is not a column of the INSERT's column list.
#65 %1zA character value cannot be set into a numeric column.
#66 %1zA numeric value cannot be set into a character column.
#67 %2zThe value set into the column %*s is longer than the column: it is cut.
#69 %1zSelect item %d does not have the type of its INSERT column.
#70 %1zThe function %*s is not known.
#71 %1zThe function %*s cannot be used in SQL.
#72 %1zThe function %*s needs at least %d arguments.
#73 %1zThe function %*s takes at most %d arguments.
#75 %1zColumn %d of the operands of %s is numeric in one and character in the other.
#76 %1zThe format %*s is not known.
#77 %1zThe width of the format %*s must lie between %d and %d.
#78 %1zThe decimals of the format %*s must lie between %d and %d.
#79 %1zThe character format %*s needs a character value.
#80 %1zThe numeric format %*s needs a numeric value.
#81 %1zThe informat %*s needs a character value.
#82 %1zA query yielding more than one column stands where a single value is needed.
#83 %1zThe value of WHEN branch %d does not have the type of the CASE operand.
#84 %1zThe result of WHEN branch %d does not have the type of the results before it.
#85 %2zAn INTO clause is allowed only in the outermost query of a SELECT statement: it is ignored.
#86 %2zThe INTO clause names %d targets for %d select items: the targets beyond the items are dropped.
#87 %2zThe INTO clause names %d targets for %d select items.
#88 %1zThe arguments of COALESCE are not all of one type, numeric or character.
#89 %1zThe item %*s was declared character, but its value is numeric.
#90 %1zThe item %*s was declared numeric, but its value is character.
#91 %1zThe VALUES row %d has fewer values than the INSERT has columns.
#92 %1zThe VALUES row %d has more values than the INSERT has columns.
#93 %1zThe query has fewer select items than the INSERT has columns.
#94 %1zThe query has more select items than the INSERT has columns.
#95 %1zThe function %*s needs a character value as argument %d.
#96 %1zThe function %*s needs a numeric value as argument %d.
#97 %1zLIKE needs character operands; an operand has the type %d.
#98 %1zCONTAINS needs character operands; an operand has the type %d.
#99 %1zThe INSERT statement has no columns.
#100 %1zSOUNDS LIKE needs character operands; an operand has the type %d.
#101 The statement's tree before select-list assignment:
#102 The statement's tree after query %d of the select-list assignment:
#104 %1zOutput column %d of the list searched is not a symbol.
#105 %1zThe target of a SET assignment is not a column.
#108 %3zThe statement reads:
#110 %3zThe view %8b.%*s is defined so:
#111 %3zThe tree the SQL text is written from:
#113 %1zA join has no tables to join.
#114 %2zAn ORDER BY item is not one of the selected columns: it cannot order the result.
#115 %2zCalculated items depend on each other more than 50 levels deep: the deeper items are not computed.
#118 %1zA GROUP BY item refers to the result of an aggregate function.
#119 %1zThe select list has %d items: GROUP BY position %d is beyond them.
#120 %1zThe select list has %d items: ORDER BY position %d is beyond them.
#121 %1zA GROUP BY position must be a whole number above 0.
#122 %1zAn ORDER BY position must be a whole number above 0.
#124 %1zA symbol of an unknown kind stands in the query.
#128 %1zThe select list of a sub-query holds an entry that is neither a column nor an expression.
#129 %1zA name in the query was left unresolved.
#130 The query block's tree before the WHERE pull-down:
#132 An internal error occurred while the statement was parsed.
#134 A name in the statement is too long.
#135 The SQL parser was not initialised.
#136 The parser could not obtain memory for the statement.
#137 The statement has a syntax error.
#138 A number in the statement is out of range.
#141 The query block's tree after the WHERE pull-down:
#143 %3zView %8b.%*s has been defined.
#144 %1zThe view has not been created.
#145 %1zThe column %*s is numeric: it cannot be made a character column.
#146 %1zThe column %*s is character: it cannot be made a numeric column.
#147 %3zThe column %*s of a LIKE table is in the column list already and is left out.
#148 %1zThe rows of %8b.%*s could not be copied into the rebuilt table.
#149 %3zThe DROP statement:
#150 %1z%*s %8b.%*s has not been dropped.
#151 %3z%*s %8b.%*s has been dropped.
#152 %1zA simple index must have the name of its column.
#153 %3zSimple index %*s has been defined.
#154 %3zComposite index %*s has been defined.
#155 %3zIndex %*s has been dropped.
#156 %2zIndex %*s does not exist.
#157 %1zThe table has no columns and is not created.
#159 %2zThe column %*s is character: its numeric format is not used.
#160 %2zThe column %*s is numeric: its character format is not used.
#161 %2zThe column %*s is character: its numeric informat is not used.
#162 %2zThe column %*s is numeric: its character informat is not used.
#163 %2zThe column %*s to drop does not exist.
#165 %1zA CREATE TABLE with AS names nothing but the table and its query.
#166 %3zTable %b.%s closed: %ld rows, %d.
#167 %1zThe rebuilt table %8b.%*s could not take the old table's place: its rows are kept under that name.
#168 %2zThe data set options (%*s) of view %8b.%*s are not kept.
#171 %2zColumn constraints are not kept.
#172 %3zThe CREATE statement:
#181 %1zThe table of source %d of the query is not open.
#185 %1zA replicated source has no source list.
#189 %3zpjd: the tables %lx are joined from the sources at %d and %d.
#190 %3zpjd: no comparison links the sources: the two smallest are joined.
#191 %3zpjd: an operand of the best comparison spans two sources: they are joined first.
#192 %2zThe planner has no size estimate for a %s node: it takes the rows of its input.
#193 pjdsize: %s rows=%.15g width=%d selectivity=%g bytes=%.15g
#194 %2zA selected or HAVING item uses a column that is neither grouped nor aggregated: the summary is merged back into the rows.
#195 %1zNo step of the plan produces the column %.*s (table %d, column %d).
#197 %1zThe planner has no method for the operator %s.
#199 %1zThe work table of an IN sub-query could not be made.
#203 %3zThe statement tree before planning:
#204 %2zCannot resolve %.*s to WHERE clause symbolic substitution.
#205 %1zFailure resolving WHERE clause symbolic substitution.
#206 %1zSymbolic Substition WHERE not supported
#207 %1zSymbolic Substition statement not supported
#208 %3zThe statement tree after planning:
#213 %3zThe planner chooses a merge join.
#216 %3zThe planner chooses a step-loop join.
#218 %1zThe planner cannot carry the %s item of an operator's column list.
#229 %3zThe INSERT statement's target columns are laid out.
#231 %3zThe planner chooses an index join.
#232 %1zThe index join could not be set up: the key-building area of the inner table could not be made.
#238 %3zThe statement after sub-query processing reads:
#239 %3zThe statement's tables:
#240 %3z  %8b.%*s: table %d, bit %x, at most %ld rows, attribute %8b
#241 %1zThese names were not resolved:%+1t
#242 %*s
#246 The statement's tree before normalisation:
#247 The statement's tree after normalisation:
#248 %1zA statement may name at most 32 tables and 16 CONNECTION TO sources.
#249 %2zNo table of the FROM list is named %*s: the select item %*s.* is kept.
#250 %2zSeveral tables of the FROM list are named %*s: %*s.* stands for the columns of each.
#251 %1zNo table of the statement is named %*s.
#252 %1zThe column %*s.%*s is ambiguous.
#253 %1zThe column %*s is ambiguous.
#255 %1zOnly the COUNT function takes * as its argument.
#256 %1zA * may stand only in a select list or as the argument of COUNT.
#257 %1zThe column %*s is set more than once.
#258 %2zThe view's column name list names %d columns; its select list has %d items.
#259 %1zThe column %*s was not found in %*s.
#260 %1zThe table %b.%*s has no columns.
#261 %1zThe queries are nested more than 39 levels deep.
#266 The statement's tree before name resolution:
#267 The statement's tree after its tables were resolved:
#268 The statement's tree after name resolution:
#269 A table reference was resolved at child %d of:
#270 The view's tree before its output list is made:
#271 The view's tree with its output list:
#272 Entering the query level %s:
#273 %1zA query reads from a source that is neither a FROM list, a query nor a table.
#274 Leaving the query level %s:
#276 The select item was named:
#278 %2zA * stands over a source whose columns cannot be listed.
#279 %1zThe FROM list holds an item that is not a table, view or query.
#280 The query level before its names are looked up:
#281 The query level after its names were looked up:
#283 %1zThe operands of a set operation with CORRESPONDING have no column name in common.
#284 %2zThe operands of %s do not have the same number of columns.
#285 Output list of the set operation %s.
#286 The set operation's tree before its output list is made:
#289 The set operation's tree with its output list:
#290 %1zThe column %*s refers to an enclosing query, but no enclosing query has it.
#291 The statement's tree before sub-query processing:
#292 The statement's tree after sub-query processing:
#304 %1zThe column %*s has a symbol without its table reference.
#323 The view's stored tree:
#331 %1zThe record handed to the page buffer release is not a page buffer.
#338 %1zThe sorted rows of a group could not be read again.
#341 %2zThe statement was cancelled.
#342 %2zThe LOOPS limit was reached after %ld actions: the statement stops.
#343 %1zThe executor method %s failed.
#346 %1zA plan step has no executor method.
#350 %2zThe output row limit was reached after %ld rows: no more rows are deleted.
#351 %1zThe source of the DELETE statement does not deliver the row identity of its table.
#352 %1zThe DELETE step was called with the unknown action %d.
#354 %1zArgument %d of the function %.*s is out of its domain: the result is missing.
#355 %1zThe function %.*s overflowed or ran out of memory: the result is missing.
#356 The expression waits for a sub-query with %d values on its stack.
#360 %1zThe expression interpreter cannot evaluate a node of code %d.
#363 %1zThe expression interpreter met a leaf of code %d it has no value for.
#365 %1zAn IN list holds an item of code %d.
#366 A lookup of %d values against an index key of %d columns finds nothing.
#369 Sub-query value %d:
#373 number %.17g
#374 number missing
#375 text "%.*s" capacity %d
#376 entry of kind %d
#377 %1zThe filter was resumed with the unknown marker "%.1s".
#378 %1zThe filter was called with the unknown action %d.
#379 %2zThe output row limit was reached after %ld rows: no more rows are inserted.
#380 %3zThe rows inserted so far are deleted again.
#381 %1zThe INSERT step was called with the unknown action %d.
#456 %1zWork page %ld is not held in the dump file.
#466 %1zThe replicated row was resumed with the unknown marker "%.1s".
#467 %1zA replicated row cannot be tested by a WHERE clause.
#468 %1zThe row replication was called with the unknown action %d.
#470 %2zThe output row limit was reached after %ld rows.
#476 %1zThe select output was called with the unknown action %d.
#477 %1zThe sort was resumed with the unknown marker "%.1s".
#479 %1zThe sort delivered %ld rows of the %ld rows it gathered.
#480 %1zThe sort or unique step was called with the unknown action %d.
#481 %2zINOBS=%ld reached: no more rows are read from table %s.%s %s.
#482 %1zAn output column of kind %d cannot be filled by a table source.
#483 The WHERE clause handed to table %s:
#484 %1zThe table source does not know action %d.
#485 %1zA spooled row of %ld bytes does not fit in a work page.
#489 %1zThe spooling step was called with the unknown action %d.
#493 %1zThe quantified sub-query comparison was called with the unknown action %d.
#494 %1zA sub-query that yields one value returned more than one row.
#495 The correlation values of the sub-query:
#496 %1zA row of an IN sub-query could not be kept in its work table.
#497 %3zThe correlation values of the sub-query are %schanged.
#498 %1zThe work table of an IN sub-query could not be emptied.
#499 %1zThe sub-query was called with the unknown action %d.
#500 %2zThe statistic %*s leaves the range of numbers: it is set missing.
#501 %1zThe work table of a DISTINCT aggregate could not be made.
#502 %1zA value of a DISTINCT aggregate could not be stored in its work table.
#503 %1zThe probability of the T statistic is outside 0 to 1.
#504 %1zThe summary met the unknown statistic code %d.
#505 %1zThe work tables of the DISTINCT aggregates could not be emptied for the next group.
#506 %1zThe work tables of the DISTINCT aggregates could not be dropped.
#517 %1zThe unique step was resumed with the unknown marker "%.1s".
#520 %2zThe output row limit was reached after %ld rows: no more rows are updated.
#521 %3zThe rows updated so far get their old values back.
#522 %1zThe source of the UPDATE statement does not deliver the row identity of its table.
#523 %1zThe UPDATE step was called with the unknown action %d.
#524 %2zThe query produced no rows.
#525 %3zNo rows were inserted into %*s.%*s.
#526 %3zNo rows were deleted from %*s.%*s.
#527 %3zNo rows were updated in %*s.%*s.
#528 %3zTable %b.%s closed (%d).
#529 %3zTable %8b.%*s has been altered: it has %d columns.
#531 Step %d (%d), related step %d:
#532 %s
#533 column %s %d slot %ld length %d kind %d offset %ld
#535 %1zA row of %ld bytes does not fit in a work page: it cannot be sorted.
#536 %1zA page of sorted rows could not be read back.
#538 %s=%G
#539 %s='%*s'
#541 %1zA page of sorted rows could not be written.
#542 %s=
#543 %G
#544 '%s'
#554 %*s,%d)
#555 %c*** the tree below is not printed: too deep ***
#556 %*s%c*NULL*
#557 (%G)
#558 ('%*s')
#560 (%d)
#561 (kind=%d,pres=%X,%d)
#562 (%*s%d.%d)
#563 (%*s)
#564 %*s%c%s
#566 <d=%p>
#567 <t=%d>
#568 <s=%lX>
#569 %*s,
#570 (%c:
#572 %*s,%d
#573 ,%d,%ld,%*s,%d,%d
#574 ,%d
#575 ,ref=%X
#577 %*s%c%s
#583 %1zThe pages of rows could not be rewound for reading.
#585 %2zThe index %*s cannot answer lookups of an IN sub-query and is passed over.
#586 %1zA query yielding more than one column is an operand of an operator.
#587 %2zEvery GROUP BY item refers to an enclosing query: the grouping is removed.
#588 %2zGROUP BY items that refer to an enclosing query are removed.
#589 %2zThe name %*s matches several output columns: the first is used.
#590 %3zA CASE expression without ELSE yields a missing value when no WHEN branch applies.
#592 %1zA spooled page of rows could not be read back.
#595 %3z1 row was inserted into %*s.%*s.
#596 %3z1 row was deleted from %*s.%*s.
#597 %3z1 row was updated in %*s.%*s.
#598 %3z%ld rows were inserted into %*s.%*s.
#599 %3z%ld rows were deleted from %*s.%*s.
#600 %3z%ld rows were updated in %*s.%*s.
#601 %1zNo temporary name SQ_1 to SQ_9999 is free in %8b for rebuilding %*s.
#602 %1zA work page could not be written to or read from the dump file.
#604 %1zTen rows could not be deleted again: the undo of the INSERT stops.
#605 %1zTen rows could not get their old values back: the undo of the UPDATE stops.
#607 %1zThe table %8b.%*s could not be opened.
#609 %1zThe table %8b.%*s cannot be altered: it is not there or is not a data table.
#610 %1zThe new column %*s needs a type.
#611 %3zThe table %8b.%*s is created so:
#612 %2zThe member %8b.%*s has the member type %8b: it is not a data table and is not described.
#617 (%*s %*s %d)
#618 %1zThe DICTIONARY table %*s cannot be changed.
#619 %1zThere is no DICTIONARY table %*s.
#622 %2zA join without an equality condition is planned as a step-loop join: every row of one input meets every row of the other.
#623 %1zThe index %*s names no columns.
#624 %1zThe engine module of the DBMS %*s could not be loaded or set up.
#625 %1zThe DBMS %*s is connected already as %*s.
#626 %2zThe column name list of %*s does not name as many columns as its query describes.
#627 %3zThe planner chooses a hash join.
#628 %1zThe hash join was resumed at an unknown point (marker %d).
#630 %1zThe hash join was asked for action %d, which it does not know.
#631 %2zThe INTO clause of a view definition is ignored.
#632 %3zThe DICTIONARY table %*s has these columns:
#634 %1zThere is no connection %*s.
#636 %1zThe rows of table %s.%s (%s) are not in their declared sort order.
#637 %1zThese CALCULATED references were not resolved:%+1t
#638 %1zThe special name (node code %d) cannot be a key of GROUP BY or ORDER BY.
#657 %1zThe query of an INSERT statement may not refer to columns of the table it inserts into:
#658 %1z  %*s
#661 %1zUNDO_POLICY=REQUIRED cannot be met: the changes of the statement could not be undone.
#662 %2zThe changes of the %s statement cannot be undone if it fails.
#665 %2zINOBS=%ld reached: no more rows are read from %s.
#666 %2zValues of column %*s were cut to the column's length in %ld rows.
#667 %1zThe rows of table %s.%s are not in their declared sort order.
#668 %1zThe function %.*s has a missing argument: the result is missing.
#669 %1zEXECUTE cannot run a query: a query of another engine is read through CONNECTION TO.
#670 %1zThe text given to CONNECTION TO is not a query.
#671 %3zThe merge join is made a hash join.
#672 %1zThe table of the %s statement could not be reopened for update.
#673 %3z%s
#674 The rows inserted stay in the table,
#675 to be inserted into
#676 The rows updated keep their new values,
#677 to be updated in
#678 %ld row was
#679 %ld rows were
#680 %*s.%*s:
#681 %ld row failed
#682 %ld rows failed
#683 and
#684 %ld row was changed.
#685 %ld rows were changed.
#686 since the changes cannot be undone.
#687 %1zA work page of the hash join could not be written or read back.
#688 %1zA row of the hash join needs %ld bytes of a work page, but a page holds %ld.
#693 %2zAn ORDER BY item of a SELECT DISTINCT is not one of the selected columns: it cannot order the result.
#694 %1zThe table of the DELETE statement was closed with its changes taken back.
#701 The statements of the asynchronous group:
#702 Statement: %s
#703   It ran successfully.
#704 %1z  It failed: %s
#706 %d statements in the group: %d succeeded, %d failed.
#707 %s
#708 The error occurred in a %s.
#709 The statement is a query.
#710 The statement is an INSERT statement.
#711 The statement is an UPDATE statement.
#712 The statement is a DELETE statement.
#713 The statement is a CREATE TABLE statement.
#714 The statement is a DROP TABLE statement.
#715 The statement is a CREATE INDEX statement.
#716 The statement is a DROP INDEX statement.
#717 The statement is a LOAD TABLE statement.
#718 The statement is a COPY TABLE statement.
#719 The statement is a LIBREF statement.
#720 The statement is a CONTENTS statement.
#721 The statement is a RESET or SET OPTION statement.
#722 The statements are nested too deeply to name them all.
#723 %1zThe statement of node code %d is no RESET statement.
#724 %1zA RESET item of node code %d is neither an option word nor an assignment.
#725 %1zThe option %*s is unknown.
#726 %1z%d values were given for the option %*s, which takes at least %d and at most %d.
#727 %1zA value of node code %d does not suit the option %*s (value kind %d).
#728 %1zThe undo policy %*s is unknown: REQUIRED, NONE or OPTIONAL.
#729 %1zThe option of case %d has no action.
#730 %1zA CONNECT statement cannot be run inside an asynchronous group.
#732 %2zThe grammar %*s is unknown: the grammar stays as it was.
#734 %2zA row could not be inserted: %ld rows tried, %ld failed.
#737 %3zThe TRUNCATE statement:
#738 %1z%*s %8b.%*s has not been truncated.
#739 %3z%*s %8b.%*s has been truncated.
#740 The statement is a BLOCKLOAD TABLE statement.
#741 The statement is a CLUSTER CREATE statement.
#742 The statement is a CLUSTER ADD statement.
#743 The statement is a CLUSTER UNDO statement.
#744 %3z%8b.%*s: %ld rows were loaded.
#745 The statement is a CLUSTER REMOVE statement.
#746 The statement is a distributed CLUSTER CREATE statement.
#747 The statement is a distributed CLUSTER ADD statement.
#748 The statement is a distributed CLUSTER REMOVE statement.
#749 The statement is a distributed CLUSTER UNDO statement.
#750 %2zThe dialect %*s is unknown: the dialect stays as it was.
#751 %3zThe outer merge join is not made a parallel join.
#753 %2zThe join technique %*s is unknown: the preference stays as it was.
#754 The statement is a CLUSTER REPLACE statement.
#755 %1zThe first WHEN branch of a CASE expression has no result.
