; Message group 2: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#212 %2zLibref %8b is not supported by its engine and has been deassigned.
#280 %3zLibref %8b was successfully assigned as follows: %NEngine: %8b%NPhysical Name: %*s
