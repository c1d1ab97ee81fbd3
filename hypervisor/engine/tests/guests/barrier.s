// Device stores right after barriers, as firmware writes its registers.
    .include "common.inc"
    .global _start
_start:
    mov x0, #UART
    mov w1, #'o'
    dmb st
    str w1, [x0]
    mov w1, #'k'
    dsb sy
    str w1, [x0]
    mov w1, #'\n'
    isb
    str w1, [x0]
    psci PSCI_SYSTEM_OFF
    b .
