; Message group 7: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#52 %1zis in use by another user.
