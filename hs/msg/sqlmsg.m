; Message group 3: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#166 %3zTable %b.%s closed: %ld rows, %d.
#342 %2zThe LOOPS limit was reached: the statement stops.
#528 %3zTable %b.%s closed (%d).
#531 Step %d (%d), related step %d:
#532 %s
#533 column %s %d slot %ld length %d kind %d offset %ld
#538 %s=%G
#539 %s='%*s'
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
#617 (%*s %*s %d)
