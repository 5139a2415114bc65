; Message group 9: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#2 A directory carries the name of the member.
#3 Reading went on with the next file.
#4 The fileref is not assigned.
#5 The fileref does not name a disk file.
#6 The physical file does not exist.
#8 The fileref name was generated.
#9 The record was longer than the record length and was cut.
#11 The device is not supported.
#12 The record length is missing or too large.
#14 The fileref name is not valid.
#15 This access is not possible for this file or list of files.
#16 The member name is not valid, or a directory cannot be opened as a file.
#17 The path is empty or not valid.
#18 The position does not lie on a record boundary.
#19 The record format is not valid.
#20 Record number 0 is not valid.
#21 Unknown member kind, or the path is not a directory.
#22 The directory name is not valid.
#23 Unknown option or statement kind.
#24 The option value is not valid.
#25 The file is in use.
#26 Input or output of the host file system failed.
#28 Too many files are open.
#29 Permission denied.
#30 The file cannot be deleted.
#32 The file is open for output and cannot be read.
#35 The file is open for input and cannot be written.
#36 The fileref is in use by open files.
#37 The handle or argument is not valid.
#42 No access method of that name exists.
