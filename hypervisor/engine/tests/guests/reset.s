// Asks for a reset.
    .include "common.inc"
    .global _start
_start:
    print resetting
    psci PSCI_SYSTEM_RESET
    b .
    .include "puts.inc"
resetting: .asciz "resetting\n"
