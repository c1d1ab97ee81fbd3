// Alignment faults (exclusive loads from misaligned addresses) from EL1 and from EL0, taken by
// the guest's vectors.
.globl _start
_start:
    ldr  x0, =vectors
    msr  vbar_el1, x0
    ldr  x0, =stack_el1
    mov  sp, x0
    ldr  x1, =data + 1
    mov  x19, #0
misaligned_el1:
    ldxr x2, [x1]
    mov  x23, x20                  // ESR
    mov  x24, x21                  // FAR
    ldr  x0, =el0_code
    msr  elr_el1, x0
    mov  x0, #0x3c0
    msr  spsr_el1, x0
    ldr  x0, =stack_el0
    msr  sp_el0, x0
    eret

el0_code:
misaligned_el0:
    add  x4, x1, #2
    ldaxr w3, [x4]
    mov  x25, x20
    mov  x26, x21
    svc  #0x99

handler:
    mrs  x20, esr_el1
    mrs  x21, far_el1
    mrs  x22, elr_el1
    add  x19, x19, #1
    and  x9, x20, #0xffff
    cmp  x9, #0x99
    b.ne 1f
    ldr  x9, =misaligned_el1
    ldr  x10, =misaligned_el0
    hvc  #0
1:  add  x22, x22, #4              // step over the faulting load
    msr  elr_el1, x22
    eret

.balign 2048
vectors:
.org vectors + 0x200
    b    handler
.org vectors + 0x400
    b    handler
.org vectors + 0x800
.balign 16
data:
    .quad 0, 0
    .space 1024
stack_el1:
    .space 1024
stack_el0:
.ltorg
