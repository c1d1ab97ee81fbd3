// For the benchmark: x20 device stores to the PL031's (ignored) match register, then power off.
    .include "common.inc"
    .global _start
_start:
    mov x7, #RTC
    ldr x20, =200000
1:  str w20, [x7, #4]
    subs x20, x20, #1
    b.ne 1b
    psci PSCI_SYSTEM_OFF
    b .
