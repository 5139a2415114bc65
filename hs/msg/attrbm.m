; Message group 10: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#4 The user informat %s was not found in the format library or could not be loaded.
#5 The user format %s was not found in the format library or could not be loaded.
