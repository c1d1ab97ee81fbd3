// X1: device address, X2: count. Reads the device in a loop (one exit per read), then reports.
.globl _start
_start:
1:  ldr  w3, [x1]
    subs x2, x2, #1
    b.ne 1b
    hvc  #0
