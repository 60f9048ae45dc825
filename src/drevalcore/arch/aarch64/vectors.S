// Exception vector table, interrupt entry and the cooperative context switch.
//
// Only the IRQ of the current level with SP_ELx is served; every other entry
// goes straight to the fatal report. The interrupt entry saves the whole
// general, SIMD and floating-point register file (C++ code may use any of it)
// plus ELR/SPSR of the level the vectors were installed at.

    .text
    .globl arch_vector_table
    .balign 2048
arch_vector_table:
    .irp n, 0, 1, 2, 3, 4
    .balign 128
    b arch_fatal_entry
    .endr
    .balign 128
    b arch_irq_entry                // current level, SP_ELx, IRQ
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    b arch_fatal_entry
    .endr

    .balign 4
arch_fatal_entry:
    bl arch_fatal_exception_c
1:  wfe
    b 1b

// Frame: x0-x30 at 0..240, ELR 248, SPSR 256, FPSR 264, FPCR 272, q0-q31 at 288.
    .equ FRAME, 800
arch_irq_entry:
    sub sp, sp, #FRAME
    stp x0, x1, [sp, #0]
    stp x2, x3, [sp, #16]
    stp x4, x5, [sp, #32]
    stp x6, x7, [sp, #48]
    stp x8, x9, [sp, #64]
    stp x10, x11, [sp, #80]
    stp x12, x13, [sp, #96]
    stp x14, x15, [sp, #112]
    stp x16, x17, [sp, #128]
    stp x18, x19, [sp, #144]
    stp x20, x21, [sp, #160]
    stp x22, x23, [sp, #176]
    stp x24, x25, [sp, #192]
    stp x26, x27, [sp, #208]
    stp x28, x29, [sp, #224]
    str x30, [sp, #240]
    adrp x0, arch_el2_flag
    ldrb w0, [x0, :lo12:arch_el2_flag]
    cbz w0, 2f
    mrs x1, elr_el2
    mrs x2, spsr_el2
    b 3f
2:  mrs x1, elr_el1
    mrs x2, spsr_el1
3:  stp x1, x2, [sp, #248]
    mrs x1, fpsr
    mrs x2, fpcr
    stp x1, x2, [sp, #264]
    add x0, sp, #288
    stp q0, q1, [x0, #0]
    stp q2, q3, [x0, #32]
    stp q4, q5, [x0, #64]
    stp q6, q7, [x0, #96]
    stp q8, q9, [x0, #128]
    stp q10, q11, [x0, #160]
    stp q12, q13, [x0, #192]
    stp q14, q15, [x0, #224]
    stp q16, q17, [x0, #256]
    stp q18, q19, [x0, #288]
    stp q20, q21, [x0, #320]
    stp q22, q23, [x0, #352]
    stp q24, q25, [x0, #384]
    stp q26, q27, [x0, #416]
    stp q28, q29, [x0, #448]
    stp q30, q31, [x0, #480]

    bl irq_dispatch_c

    add x0, sp, #288
    ldp q0, q1, [x0, #0]
    ldp q2, q3, [x0, #32]
    ldp q4, q5, [x0, #64]
    ldp q6, q7, [x0, #96]
    ldp q8, q9, [x0, #128]
    ldp q10, q11, [x0, #160]
    ldp q12, q13, [x0, #192]
    ldp q14, q15, [x0, #224]
    ldp q16, q17, [x0, #256]
    ldp q18, q19, [x0, #288]
    ldp q20, q21, [x0, #320]
    ldp q22, q23, [x0, #352]
    ldp q24, q25, [x0, #384]
    ldp q26, q27, [x0, #416]
    ldp q28, q29, [x0, #448]
    ldp q30, q31, [x0, #480]
    ldp x1, x2, [sp, #264]
    msr fpsr, x1
    msr fpcr, x2
    ldp x1, x2, [sp, #248]
    adrp x0, arch_el2_flag
    ldrb w0, [x0, :lo12:arch_el2_flag]
    cbz w0, 4f
    msr elr_el2, x1
    msr spsr_el2, x2
    b 5f
4:  msr elr_el1, x1
    msr spsr_el1, x2
5:  ldp x0, x1, [sp, #0]
    ldp x2, x3, [sp, #16]
    ldp x4, x5, [sp, #32]
    ldp x6, x7, [sp, #48]
    ldp x8, x9, [sp, #64]
    ldp x10, x11, [sp, #80]
    ldp x12, x13, [sp, #96]
    ldp x14, x15, [sp, #112]
    ldp x16, x17, [sp, #128]
    ldp x18, x19, [sp, #144]
    ldp x20, x21, [sp, #160]
    ldp x22, x23, [sp, #176]
    ldp x24, x25, [sp, #192]
    ldp x26, x27, [sp, #208]
    ldp x28, x29, [sp, #224]
    ldr x30, [sp, #240]
    add sp, sp, #FRAME
    eret

// arch_context_switch(save_sp_out = x0, new_sp = x1)
// Frame: x19-x28, x29, x30, d8-d15 (20 slots, 160 bytes).
    .globl arch_context_switch
    .balign 4
arch_context_switch:
    sub sp, sp, #160
    stp x19, x20, [sp, #0]
    stp x21, x22, [sp, #16]
    stp x23, x24, [sp, #32]
    stp x25, x26, [sp, #48]
    stp x27, x28, [sp, #64]
    stp x29, x30, [sp, #80]
    stp d8, d9, [sp, #96]
    stp d10, d11, [sp, #112]
    stp d12, d13, [sp, #128]
    stp d14, d15, [sp, #144]
    mov x2, sp
    str x2, [x0]
    mov sp, x1
    ldp x19, x20, [sp, #0]
    ldp x21, x22, [sp, #16]
    ldp x23, x24, [sp, #32]
    ldp x25, x26, [sp, #48]
    ldp x27, x28, [sp, #64]
    ldp x29, x30, [sp, #80]
    ldp d8, d9, [sp, #96]
    ldp d10, d11, [sp, #112]
    ldp d12, d13, [sp, #128]
    ldp d14, d15, [sp, #144]
    add sp, sp, #160
    ret
