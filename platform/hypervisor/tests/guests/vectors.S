// SVC and undefined instructions from EL1 and EL0, taken by the guest's own vectors and
// returned from with ERET. Results end up in registers for the final HVC.
.globl _start
_start:
    ldr  x0, =vectors
    msr  vbar_el1, x0
    isb
    ldr  x0, =stack_el1
    mov  sp, x0
    mov  x19, #0
    svc  #0x11
    mov  x23, x20                  // ESR of the EL1 SVC
    mov  x24, x21                  // its ELR
undefined_el1:
    .word 0                        // UDF #0
    mov  x25, x20
    mov  x26, x21
    ldr  x0, =el0_code
    msr  elr_el1, x0
    mov  x0, #0x3c0                // EL0t, DAIF masked
    msr  spsr_el1, x0
    ldr  x0, =stack_el0
    msr  sp_el0, x0
    eret

el0_code:
    svc  #0x22
    mov  x27, x20
undefined_el0:
    .word 0
    mov  x28, x20
    svc  #0x99                     // the handler reports from EL1

handler:
    mrs  x20, esr_el1
    mrs  x21, elr_el1
    mrs  x22, spsr_el1
    mrs  x11, CurrentEL
    add  x19, x19, #1
    lsr  x9, x20, #26
    cbnz x9, 1f
    add  x9, x21, #4               // undefined: step over it
    msr  elr_el1, x9
1:  and  x10, x20, #0xffff
    cmp  x10, #0x99
    b.ne 2f
    ldr  x9, =undefined_el0
    ldr  x10, =undefined_el1
    hvc  #0
2:  eret

.balign 2048
vectors:
.org vectors + 0x200
    b    handler                   // synchronous, current EL with SP_ELx
.org vectors + 0x400
    b    handler                   // synchronous, lower EL (AArch64)
.org vectors + 0x800

.balign 16
    .space 1024
stack_el1:
    .space 1024
stack_el0:
.ltorg
