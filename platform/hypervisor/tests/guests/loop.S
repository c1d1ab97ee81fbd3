// X1: iterations of a three-instruction loop, then a report.
.globl _start
_start:
1:  add  x0, x0, #1
    subs x1, x1, #1
    b.ne 1b
    hvc  #0
