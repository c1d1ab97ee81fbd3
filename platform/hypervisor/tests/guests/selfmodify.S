// Code written as data, then run: the way a JIT does it. Guest RAM (1 GiB block at 0x40000000)
// has three aliases: 0x40000000 executable, 0x80000000 never executable, 0xC0000000 first not
// executable and made executable after the code is in place.
//   round 1: write "mov x0, #1; ret" through 0xC0000000, clean, IC IVAU on that non-executable
//            address, map it executable, call it: X19 = 1.
//   round 2: write "mov x0, #2" through the 0x80000000 alias, IC IVAU there, call the same
//            address again: X20 = 2.
// Any exception the guest takes ends at HVC #0xBAD with ESR in X0 and ELR in X1.
    .equ block,  0x701                 // valid block, attribute 0, EL1 read-write, inner shareable, accessed
    .equ xn,     (3 << 53)             // PXN and UXN
.globl _start
_start:
    ldr  x0, =vectors
    msr  vbar_el1, x0
    ldr  x0, =table
    ldr  x1, =(0x40000000 | block)
    str  x1, [x0, #8]
    ldr  x1, =(0x40000000 | block | xn)
    str  x1, [x0, #16]
    str  x1, [x0, #24]
    mov  x1, #0xff                     // attribute 0: normal, write-back
    msr  mair_el1, x1
    ldr  x1, =(25 | (1 << 8) | (1 << 10) | (3 << 12) | (1 << 23) | (2 << 32))
    msr  tcr_el1, x1
    msr  ttbr0_el1, x0
    isb
    mrs  x1, sctlr_el1
    orr  x1, x1, #1                    // M
    orr  x1, x1, #(1 << 2)             // C
    orr  x1, x1, #(1 << 12)            // I
    msr  sctlr_el1, x1
    isb

    ldr  x2, =(target + 0x80000000)    // through 0xC0000000
    ldr  w3, =0xd2800020               // mov x0, #1
    str  w3, [x2]
    ldr  w3, =0xd65f03c0               // ret
    str  w3, [x2, #4]
    dc   cvau, x2
    dsb  ish
    ic   ivau, x2
    dsb  ish
    isb
    ldr  x1, =(0x40000000 | block)
    str  x1, [x0, #24]
    dsb  ishst
    tlbi vmalle1
    dsb  ish
    isb
    blr  x2
    mov  x19, x0

    ldr  x4, =(target + 0x40000000)    // through 0x80000000
    ldr  w3, =0xd2800040               // mov x0, #2
    str  w3, [x4]
    dc   cvau, x4
    dsb  ish
    ic   ivau, x4
    dsb  ish
    isb
    blr  x2
    mov  x20, x0
    hvc  #0

    .ltorg
    .balign 2048
vectors:
    .rept 16
    mrs  x0, esr_el1
    mrs  x1, elr_el1
    hvc  #0xbad
    .balign 128
    .endr

    .balign 4096
table:
    .space 4096
target:
    .space 4096
