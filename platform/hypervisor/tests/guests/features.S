// Reads the identification registers a kernel checks before it uses SVE, SME, MTE and pointer
// authentication, reports them, then uses SVE anyway (after enabling it at EL1 as a kernel would).
.globl _start
_start:
    mrs  x0, id_aa64pfr0_el1
    mrs  x1, id_aa64pfr1_el1
    mrs  x2, s3_0_c0_c4_4          // ID_AA64ZFR0_EL1
    mrs  x3, s3_0_c0_c4_5          // ID_AA64SMFR0_EL1
    mrs  x4, id_aa64isar1_el1
    mrs  x5, s3_0_c0_c6_2          // ID_AA64ISAR2_EL1
    hvc  #0
    mov  x0, #(3 << 20)            // CPACR_EL1: FPEN and ZEN open at EL1 and EL0
    orr  x0, x0, #(3 << 16)
    msr  cpacr_el1, x0
    isb
.globl sve
sve:
    .inst 0x04bf5020               // RDVL x0, #1: trapped beyond EL1
    hvc  #1
