; Message group 1: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#1 End of data.
#2 End of the list.
#3 Out of memory.
#4 The disk is full.
#5 The library is unknown or the request cannot be carried out.
#8 This record format is not possible on this device.
#9 A work file could not be written or read back.
#11 The operation is not supported by the engine.
#14 Two values that exclude each other were both given.
#15 The row coding could not be made.
#45 %1zThe operation is not supported by the engine of this library:
