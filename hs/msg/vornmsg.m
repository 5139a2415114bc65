; Message group 0: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#1 %1zThe password table is missing or its rows are not of the expected length.
#2 %1zThe new name has a universal ACL.
#3 %1zThe universal setting does not match the ACL.
#5 %1zThe client address does not match the user's IP restriction.
#6 %1zThe password is not valid.
#7 %1zThe name already has an ACL, or the command is not known.
#8 %1zThe password directory cannot be opened as a library.
#9 %1zNo password directory was given and the option PASSPATH has no value.
#10 %1zThe requester may not change or delete the ACL.
#11 %1zThe user is not known.
#13 %1zThe user does not have the ACL-special right.
#14 %1zThe user is not a member of the requested group.
#15 %1zThe user token could not be made or read.
#16 %1zThe row does not fit the buffer.
#17 %1zA user of that name exists.
#18 %1zA group of that name exists.
#19 %1zThe new password equals the current password or one of the last six passwords.
#21 %1zThe user is locked.
#22 %2zThe result of REPEAT would be longer than 2147483647 characters.
#23 %1zThe new password must be 6 to 8 characters long.
#24 %1zThe new password must contain at least one letter.
#25 %1zThe new password must not contain the user name.
#26 %1zNot enough memory for the request.
#27 %1zThe number of arguments of the command is not valid.
#28 %1zA user name holds characters other than letters, digits and underscores.
#29 %1zA group name holds characters other than letters, digits and underscores.
#30 %1zNew users cannot be added to a password table of the old format.
#31 %1zThe privilege or performance level is out of range.
#32 %1zA user name has at most 8 characters.
#33 %1zA group name has at most 8 characters.
#34 %1zThe password expiration must be a positive number of days.
#35 %1zThe login time-out must be a positive number.
#201 %1zThe BY order has no delivery record.
#202 %1zNot enough memory for the BY order.
#203 %1zNeither an index nor a sort can give the BY order.
#402 %3zThe component is in use.
#403 %2zThe index check found problems.
#404 %3zThe path was created.
#406 %3zEnd of data.
#407 %2zA locked component changed after it was read.
#409 %2zA partition file of the component is missing.
#413 %2zThe revision of the file differs from the expected one.
#415 %1zThe position lies beyond the end of the file.
#416 %1zThe file system request failed.
#418 %1zThe file has an unsupported version or format.
#419 %1zA directory named in DATAPATH does not exist.
#420 %1zA directory named in INDEXPATH does not exist.
#421 %1zA directory named in METAPATH does not exist.
#422 %1zThe row, entry or position requested lies outside the data set.
#423 %1zNo temporary directory is available.
#425 %1zThe data set could not be deleted.
#426 %1zOne or more components of the data set could not be renamed.
#428 %1zThe file already exists.
#429 %1zThe handle is closed or the range is no longer locked.
#430 %1zThe partition directory is full and cannot grow.
#431 %1zToo many files are open.
#432 %1zInvalid argument or request.
#433 %1zThe library marker file has a bad header.
#434 %1zThe lock could not be changed or released.
#436 %1zAccess to the file is denied.
#437 %1zThe file or directory does not exist.
#438 %1zThe library marker file is missing and the library cannot be written.
#439 %1zOut of memory.
#440 %1zThe member type cannot be changed by a rename.
#441 %1zThe disk is full.
#442 %1zThe block converter does not offer compression.
#443 %1zThe path is not a directory.
#444 %1zThe block converter does not offer encryption.
#446 %1zThe operation is not supported for this table or file.
#447 %1zThe file information header is longer than 272 bytes.
#448 %1zThe file is locked by another process; a shared lock could not be obtained.
#449 %1zThe member is locked by another task; a read lock could not be obtained.
#450 %1zThe file information block could not be read whole.
#453 %1zThe data organisation of the table is not supported.
#455 %1zA record of the metadata file could not be read whole or has the wrong length.
#459 %1zThe write would cover deleted rows.
#460 %1zA write to the file was incomplete.
#461 %1zThe file is locked by another process; an exclusive lock could not be obtained.
#462 %1zThe member is locked by another task; a write lock could not be obtained.
#463 %1zThe table must be open for update to create or drop an index.
#464 %1zThe encryption key or access text is wrong or missing.
#465 %1zThe block could not be compressed.
#466 %1zThe block converter could not be initialised.
#467 %1zThe block converter could not open the table.
#468 %1zThe compressed block is larger than its limit.
#469 %1zThe block could not be decompressed.
#470 %1zThe lock would cause a deadlock.
#471 %1zAnother connection has the member open for input.
#472 %1zAnother connection holds the member in a conflicting way.
#473 %1zThe path section of the library marker file could not be read whole.
#474 %1zA time-partitioned cluster needs a partition date or a partition count.
#475 %1zThe partition date lies before the first period of the cluster.
#476 %1zA cluster member could not be opened, or the members are only partly open.
#477 %1zA cluster member file is missing.
#478 %1zThe table cannot be reopened for create.
#479 %1zThe cluster member cannot be selected.
#480 %1zThe file could not be deleted: access is denied.
#481 %1zThe record-level proxy refused the request.
#482 %1zThe file operation failed.
#484 %1zA temporary name could not be created on the Hadoop file system.
#485 %1zThe directory is in use or not empty.
#486 %1zThe directory is not empty.
#487 %1zThe directory could not be removed.
#488 %1zThe encoding number of the table is missing.
#489 %1zThe encoding name of the table is missing.
#490 %1zThe sort information does not match the key count of the table.
#491 %1zThe row position lies outside the table.
#492 %1zThe member is locked by another process; the share lock could not be obtained.
#493 %3zThe header block was written.
#494 %1zA data partition file is missing.
#495 %1zThe table has a stored-text constraint already.
#498 %1zThe grid cluster has no members.
#499 %1zThe cluster has no free slot for another member.
#500 %1zThe cluster has no member left.
#501 %1zThe table is a member of a cluster already.
#503 %1zThe block converter refused the table.
#504 %1zThe table cannot be opened in this mode.
#505 %1zThe encrypted metadata file has an unsupported version.
#601 %3zAn access-control setting of the LIBNAME request was not applied.
#602 %3zThe library has paths that cannot be used: %s.
#616 %1zThe member does not exist.
#617 %2zThe index does not exist.
#624 %1zThe ACL store of the library could not be opened.
#625 %1zThe open does not name a mode that is allowed.
#626 %1zThe user may not alter the member, so it cannot be deleted.
#627 %1zThe user may not read the member or its column.
#629 %1zThe user may not write a new member into the library.
#630 %1zThe open of the member does not allow reading.
#631 %1zThe user may not alter the member.
#632 %1zThe user may not alter the member, so it cannot be renamed.
#633 %1zThe user may not write to the member.
#634 %1zThe user may not alter the member for an exclusive open.
#635 %1zThe table is not open for update.
#636 %1zACL changes cannot be made with an input open.
#638 %1zAn item of the ACL list is not valid.
#639 %1zThe method is not supported.
#640 %1zThe kind of index is not valid.
#641 %1zThe request is malformed or its check value does not match.
#642 %1zThe row length does not match the table.
#643 %1zThe open mode is not valid.
#644 %1zThe handle is not known, or the lock member table is full.
#645 %1zThe debug setting is not valid.
#646 %1zThe debug setting names nothing.
#647 %1zDebugging is already running.
#648 %1zThe debug name is not known.
#649 %1zA row could not be changed or deleted.
#650 %1zA path does not exist, lies outside the domains, or the rename failed.
#651 %1zThe end of the data path failed, or a block did not arrive.
#652 %1zA block cannot be expanded or does not fit.
#653 %1zA column is named twice in the index.
#654 %1zThe index exists already.
#655 %1zThe connection is halted.
#656 %1zA halt of the connection is pending.
#658 %1zA worker thread could not be started.
#659 %1zAn index holds fewer rows than its table, or the index evaluation was stopped.
#661 %1zA piece was asked for twice, or the rows cannot be read by row number.
#662 %1zThe operation was stopped by the server.
#663 %1zThe member is locked for update by another connection.
#664 %1zThe file is in use by another process.
#666 %1zA column is defined out of order.
#668 %1zThe request body is missing or shorter than its fields.
#669 %1zThe table or one of its indexes is damaged.
#670 %1zOnly a user with the ACL-special right may change another user's ACL.
#671 %1zThere is nothing to load.
#672 %1zThe table has no data-path connection.
#673 %1zThe library ACL cannot be set on a library without an owner.
#674 %1zThe user may not read the library.
#675 %1zNo record matched.
#676 %1zNot enough memory for the access check.
#678 %1zThe model resource has no ACL.
#679 %1zThe operator does not have the rights for the command.
#680 %1zThe index cannot serve the key range asked for.
#681 %1zThe connection is not halted.
#682 %1zThe operator does not hold the connection.
#684 %1zNo ACL handle is open.
#686 %1zNo open table has that name.
#687 %1zThe library is not assigned.
#688 %1zThe reply could not be sent.
#689 %1zThe reply could not be sent to the operator.
#690 %1zAnother operator holds the connection.
#691 %1zA reply is still pending.
#692 %1zThe halted connection was released.
#693 %1zA socket operation failed, or a record could not be sent.
#694 %1zA thread could not be started.
#695 %1zThe user may not read the file.
#696 %1zThe user may not write a new file into the library.
#697 %1zThe user may not alter the file.
#698 %1zThe user may not write to the file.
#700 %1zThe file exists already.
#702 %1zOnly some of the three columns were named.
#703 %1zA column ACL refuses the open.
#704 %1zColumn ACLs are only for tables.
#705 %1zA key text cannot be given for an output in this domain.
#706 %1zAn index of the table is out of order.
#707 %1zThe statement goes on without the client; its messages are kept in the log %s.
#708 %2zThe statement log %s lost lines (error %d); they are in the server log.
#709 %2zThe statement log of %d bytes was full; the lines it lost are in the server log.
#710 %1zAn index of the member is out of order.
#712 %1zThe record lock could not be had.
#713 %1zThe row is not locked by this connection.
#714 %1zThe record is locked by another connection.
#716 %1zA partial lock could not be undone.
#718 %1zRecord-level locking needs acknowledgements.
#719 %1zOnly tables can be locked.
#720 %1zExplicit locks are only for the record-level proxy.
#721 %1zAnother connection holds a lock, or the record-level proxy refused the open.
#722 %1zThe command is only for the record-level proxy.
#723 %1zNobody has the table open.
#724 %1zThe server is shutting down.
#725 %1zThe operator does not have CONTROL of the member.
#726 %1zThe member is locked by another connection.
#727 %1zThe SQL connection log could not be opened.
#728 %1zThe user does not have CONTROL of the member.
#729 %1zA generation count needs a date and time.
#730 %1zNo free port is left in the range.
#731 %1zThe memory size is negative.
#735 %1zThe generation count is above the maximum.
#738 %1zWaiting for a data block failed.
#739 %1zThe lock could not be obtained.
#745 %1zThe client closed the data path.
#747 %1zThe table has more columns than the client can take.
#748 %1zThe table has more rows than the client can take.
#749 %1zThe table is too large for the client.
#751 %1zThe member is a cluster.
#755 %1zThe member name is locked.
#756 %1zA cluster table cannot be deleted here.
#758 %1zThe user does not have CONTROL of the library, the cluster or one of its members.
#759 %1zNothing is selected.
#760 %1zThe selected connection has ended.
#761 %1zA member is not stored in the BY order.
#763 %1zA thread ended before its work was done.
#764 %1zA column of the list is not a column of the cluster.
#765 %1zThe index could not be loaded.
#766 %1zThe user may not alter the library to write a new member.
#767 %1zThe user does not have CONTROL of the member.
#768 %1zThe table's header flags do not allow the request.
#770 %1zThe cluster does not exist.
#771 %1zA member of the list does not exist.
#772 %1zA table or cluster of that name exists already.
#773 %1z"Last" and "previous" cannot be used with a WHERE clause.
#774 %1zThe path of the domain does not exist.
#775 %1zThe binary key is of an unknown form.
#776 %1zBinary keys of form 2 are not supported.
#777 %1zA field of the request that must be 0 is not.
#778 %1zA step of the Hadoop job or its result failed.
#779 %1zThe clause is not a readable stored WHERE tree.
#780 %1zThe clause is not one WHERE expression of one query.
#801 %3zThe operation was cancelled.
#805 %2zThe encoded output does not fit in the space given.
#806 %1zInvalid argument or data.
#807 %1zOut of memory.
#808 %1zA kernel lock, event, key or thread is missing or could not be created.
#809 %1zThe sort algorithm is not known.
#810 %1zThe in-memory sort failed.
#811 %1zThe sort work file could not be created, written or kept consistent.
#812 %1zThe sort merge could not be opened.
#813 %2zThe sort was cancelled.
#814 %1zInternal error in the national language support.
#815 %1zThe kernel could not create the national language support objects.
#816 %2zNo locale information was found for the encoding; the built-in tables are used.
#817 %1zThe transcoding pipeline returned an unexpected status.
#819 %1zThe locale file is malformed.
#820 %1zThe locale file has a bad or missing value.
#821 %1zVORN_NLSPATH holds an empty entry.
#822 %1zThe sort-sequence file does not provide its table.
#825 %1zThe sort input answered a status other than 0, 1 or a failure without entries.
#827 %1zA value read grew beyond its column when transcoded.
#828 %1zA value written grew beyond its column when transcoded.
#829 %1zA character read has no form in the client's encoding.
#830 %1zA character written has no form in the table's encoding.
#831 %1zThe kernel could not create a string-manipulation object.
#832 %1zThe kernel's LIKE operation failed.
#1009 %1zThe index kind or request is not valid.
#1010 %1zThe index tree could not be freed.
#1011 %1zThe index could not be closed.
#1012 %1zThe index count failed.
#1014 %1zThe index could not be opened.
#1015 %1zThe index load could not be ended.
#1016 %1zThe index could not enter its append state.
#1017 %1zThe index could not begin appending.
#1018 %1zThe index could not be opened.
#1019 %1zRows must be added to the index in ascending order.
#1020 %1zA key could not be added to the index.
#1021 %1zThe index directory could not be loaded.
#1022 %1zNo row view could be made for the index.
#1023 %1zThe index segment walk failed.
#1024 %1zAn index key could not be changed.
#1025 %1zThe comparison or bound of the index range is not valid.
#1026 %1zThe index operation was cancelled.
#1027 %1zThe global index component is incomplete.
#1030 %1zOut of memory in the index layer.
#1031 %1zAn index file could not be read whole.
#1032 %1zThe index operation is not supported, or the index is inconsistent.
#1033 %1zThe segment number lies beyond the segment count of the index.
#1034 %1zThe segment size of the table must be at least 1.
#1035 %1zDuplicate key in an index that does not allow duplicates.
#1036 %1zThe index file has a bad magic number or version.
#1037 %1zA write to the index file was incomplete.
#1038 %1zThe index is damaged.
#1039 %1zThe index is incomplete.
#1040 %1zThe segment number exceeds the limit of the index.
#1041 %1zThe index has an unsupported version.
#1201 %1zInvalid arguments to the WHERE evaluation.
#1202 %1zThe table has no column list.
#1203 %1zThe WHERE tree is inconsistent.
#1204 %1zThe stored WHERE tree is damaged or holds an unknown node kind.
#1205 %1zAn index could not be opened or combined.
#1206 %1zAn index key could not be built or looked up.
#1208 %1zOut of memory in the WHERE evaluation.
#1209 %1zA column reference does not match the table.
#1210 %1zThe WHERE plan holds no such strategy or no open index.
#1211 %1zA special name could not be resolved, or a value set could not be put in order.
#1212 %1zThe partition clause is not supported.
#1213 %1zA partition column is not in the table.
#1214 %1zThe function form is not supported in a partition clause.
#1215 %1zThe member range is empty or overlaps the range of another member.
#1216 %1zA range bound has the wrong type for its column.
#1401 %2zThe format or informat %8b was not found.
#1402 %2zThe function %8b was not found or cannot be used in this form.
#1403 %1zThe member name is not valid: a new member is named by 1 to 32 letters, digits or underscores.
#1420 %1zA block-load chunk of %d bytes was refused: a chunk holds whole records of %d bytes, at most %d bytes.
#1421 %1zThe block-load stream ended before its end mark: %ld rows were loaded into %8b.%*s.
#1465 %2zSQLMAGIC value %d (%*s) is not a whole number in its range followed by a comma: it and the values after it keep their defaults.
#1466 %2zThe SQLMAGIC text holds no MAGIC: the size estimates keep their defaults.
#1473 %1zThe columns of view %*s.%*s are not described: its name is not one SQL name.
#1500 %1zThe statement needs more than %d temporary names.
