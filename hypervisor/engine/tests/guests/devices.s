// Reads the location device's magic and availability and the battery's first register.
    .include "common.inc"
    .global _start
_start:
    ldr x7, =0x09050000
    ldr w4, [x7]
    bl puthex32
    ldr w4, [x7, #8]
    bl puthex32
    ldr x7, =0x09040000
    ldr w4, [x7]
    bl puthex32
    psci PSCI_SYSTEM_OFF
    b .
    .include "puts.inc"
