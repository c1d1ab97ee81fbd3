// Prints the PL031's seconds in hexadecimal.
    .include "common.inc"
    .global _start
_start:
    mov x7, #RTC
    ldr w4, [x7]
    print label
    bl puthex32
    psci PSCI_SYSTEM_OFF
    b .
    .include "puts.inc"
label: .asciz "rtc "
