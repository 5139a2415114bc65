; Message group 8: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#32 January February March April May June July August September October November December
#33 JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC
#34 Sunday Monday Tuesday Wednesday Thursday Friday Saturday
