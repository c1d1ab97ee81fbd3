// Arms the virtual timer 1 ms ahead, waits in WFI and reports what its IRQ vector saw.
.include "gic.inc"
.globl _start
_start:
    install_vectors
    gic_cpu_interface
    movz x1, #0x080B, lsl #16      // SGI frame of redistributor 0
    mov  w2, #0x8000000            // INTID 27
    str  w2, [x1, #0x80]           // GICR_IGROUPR0
    str  w2, [x1, #0x100]          // GICR_ISENABLER0
    mov  w2, #0x80
    strb w2, [x1, #0x41b]          // priority of INTID 27
    mrs  x23, cntfrq_el0
    mrs  x1, cntvct_el0
    movz x2, #24000
    add  x22, x1, x2
    msr  cntv_cval_el0, x22
    mov  x0, #1
    msr  cntv_ctl_el0, x0
    msr  daifclr, #2
1:  wfi
    b    1b

irq:
    mrs  x21, cntvct_el0
    mrs  x20, S3_0_C12_C12_0       // ICC_IAR1_EL1
    mrs  x24, cntv_ctl_el0
    mov  x0, #2
    msr  cntv_ctl_el0, x0          // mask it
    msr  S3_0_C12_C12_1, x20
    hvc  #2

.balign 2048
vectors:
.org vectors + 0x280
    b    irq
.org vectors + 0x800
    .space 512
stack_el1:
.ltorg
