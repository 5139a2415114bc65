; Message group 4: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#2 The memory pool is missing.
#7 The operation is not supported by the engine.
#8 The view does not allow this kind of open.
#10 The member does not exist, or another connection has it in use.
#12 The member handle is missing.
#13 Positioning is not allowed for this member.
#14 A column is named twice or does not exist, or the row is locked by another user.
#15 The key set is full, or the key has no such column.
#16 No row was given to read into.
#17 The member does not exist.
#18 Neither a path nor a domain name was given.
#19 The library is not assigned, or the server answered with a warning.
#20 The row at that number is not available.
#21 The member cannot be opened: it does not exist, or it is in use or locked in a conflicting way.
#22 A column reply arrived out of its place.
#24 The row number lies before the first row.
#25 A catalog is open on the library.
#28 The catalog holds no entry of that name.
#30 The new name is in use already.
#31 An index of that name, or on that one column, exists already.
#32 A composite index on the same columns exists already.
#34 An order was asked for and the server may not sort.
#36 The index could not be pointed at its keys.
#37 The server ran out of disk space during the repair.
#39 The column does not exist.
#40 The member is not open in a mode that allows this request.
#41 A composite index cannot have the name of a column.
#42 A composite index bears that name.
#43 The row request is not allowed for this member.
#44 Rows cannot be skipped at the end of data.
#45 The rewind found no rows.
#46 There is no current row to append.
#62 The view cannot be opened for output.
#63 The view cannot be opened this way.
#64 The libref is not assigned.
#100 The option or its value is not valid.
#101 The value of the library option is not valid.
#102 The library option is not known.
#103 The view file cannot be read: its version record, stored tree or record is damaged.
#104 The view file has no version record.
#107 The row does not qualify under the query it was written through.
#109 A view is expanded more than 11 times in one statement.
#112 The SQL statement failed: it did not parse, or it cannot be run here.
#113 Only a query can be prepared; other statements are executed.
#114 A query cannot be executed: it is prepared and its rows fetched.
#120 %1z%0SThe view %Y cannot be opened for output or update.
#121 The fetch ended because the statement failed.
#126 Out of memory for the result of a WHERE function.
#143 The function %8b cannot be used in a WHERE clause.
#144 The function %8b needs at least %@d arguments.
#145 The function %8b takes at most %@d arguments.
#146 The function %8b needs a character value as argument %@d.
#147 The function %8b needs a numeric value as argument %@d.
#149 The width of the format %8b must lie between %@d and %@d.
#150 The decimals of the format %8b must lie between %@d and %@d.
#151 The character format %8b cannot be applied to a numeric value.
#152 The numeric format %8b cannot be applied to a character value.
#153 A character informat cannot be applied to a numeric value.
#156 Rows could not be added and the rows added before them could not be taken back.
#157 Rows could not be updated and the changes before them could not be taken back.
#160 %1zA member name has 1 to 32 characters: a longer name is refused, not cut.
#162 The two libraries of a copy must both lie on Hadoop or both not.
#163 The target library is kept on Hadoop, where rows cannot be block loaded.
#164 The parallel grouping could not be prepared.
#165 A table of the Hadoop engine cannot be copied.
