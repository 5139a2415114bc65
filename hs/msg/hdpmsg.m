; Message group 11: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#1 %1zThe Hadoop service could not be started.
#2 %1zThe default Hadoop file system could not be reached.
#3 %1zThe Hadoop file system reported no block size.
#4 %1zThe Hadoop file system could not normalise the path.
#5 %1zThe Hadoop file system could not give the path information.
#6 %1zThe Hadoop file handle is missing.
#7 %1zThe Hadoop file system request failed.
#9 %1zA path, record or length is missing for the Hadoop file query.
#10 %1zA write to a Hadoop file failed.
#11 %1zThe file information block on Hadoop could not be read whole.
