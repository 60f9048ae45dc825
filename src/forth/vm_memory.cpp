// The VM record, its memory and its host interface.
//
// vm_init builds a VM in a fixed order: the record, 5 MiB of memory from the
// host, the SCR, STATE and BASE cells and the hold buffer at VM addresses
// 0..87, every word set, the terminal input and WORD buffer, the fence, the
// engine state, then the fast inner loop's tables (without them the checked
// loop runs). Every access to VM memory goes through the checked accessors
// here: an address that fails the range check is never touched.
#include "vm.h"

#include "dictionary_index.h"
#include "inner_loop.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/rt/rt.h"

namespace {

constexpr uint64_t NATIVE_STACK_PAGES = 514;

constinit uint64_t obj_allocations = 0;
constinit uint64_t obj_frees = 0;

// Fails vm_init: one ERROR line, the error flag, result -1.
int32_t init_failed(VM* vm, const char* msg) {
  vm_fail(vm, "%s", msg);
  return -1;
}

// Allots one zeroed cell and returns its VM address, or VM_MEMORY_SIZE.
uint64_t allot_zero_cell(VM* vm) {
  vm_align(vm);
  uint64_t at = vm->here;
  uint8_t* p = vm_allot(vm, 8);
  if (!p) return VM_MEMORY_SIZE;
  rt::memset(p, 0, 8);
  return at;
}

// The terminal input (TIB, >IN, SPAN) and the WORD buffer, allotted once at
// start-up below the fence so FORGET can never reclaim them.
void allot_input_buffers(VM* vm) {
  if (vm_tib_ensure(vm) != 0) log_message(LOG_ERROR, "vm_init: terminal input allot failed");
  uint64_t at = vm->here;
  if (uint8_t* p = vm_allot(vm, VM_WORD_BUFFER_SIZE)) {
    rt::memset(p, 0, VM_WORD_BUFFER_SIZE);
    vm->word_buffer_addr = at;
  } else {
    log_message(LOG_ERROR, "vm_init: WORD buffer allot failed");
  }
}

// Engine state, step 12 of vm_init. The engine's blocks exist only when the
// engine is part of the system; the counters and the configuration always do.
int32_t init_engine_state(VM* vm) {
  VmEngineState& es = vm->engine;
  bool engine = engine_available();
  if (engine) {
    es.hotwords = static_cast<HotWordsCache*>(vm_host_alloc(vm, hotwords_cache_size(), 8));
    if (!es.hotwords) return init_failed(vm, "vm_init: hotwords cache malloc failed");
    hotwords_cache_init(es.hotwords);
    if (rolling_window_init(&es) != 0) return init_failed(vm, "vm_init: rolling window malloc failed");
  }
  vm_engine_fields_init(vm);
  es.engine_on = engine ? 1 : 0;
  if (engine) {
    vm_tuning_snapshot_publish(vm);
    dict_heat_percentiles(vm);
    es.learner = static_cast<L8State*>(vm_host_alloc(vm, l8_state_size(), 8));
    if (!es.learner) return init_failed(vm, "vm_init: SSM L8 state malloc failed");
    l8_mode_init(es.learner, 0);
    l8_init(es.learner);
  }
  es.l8_config = static_cast<L8Config*>(vm_host_calloc(vm, 1, sizeof(L8Config)));
  if (!es.l8_config) return init_failed(vm, "vm_init: SSM config malloc failed");
  return 0;
}

}  // namespace

void vm_fail(VM* vm, const char* fmt, ...) {
  char msg[64];
  va_list args;
  va_start(args, fmt);
  rt::vsnprintf(msg, sizeof msg, fmt, args);
  va_end(args);
  log_message(LOG_ERROR, "%s", msg);
  if (vm) vm->error = 1;
}

int32_t vm_init(VM* vm, HalOps* host) {
  if (!vm) return -1;
  rt::memset(vm, 0, sizeof(VM));
  dict_index_reset();  // the record may reuse the address of a VM the index was built for
  vm->host = host ? host : hal_ops_default();
  vm->bootstrap_complete = 0;

  if (rt::lock_init(&vm->dict_lock) != 0) return init_failed(vm, "vm_init: dict_lock init failed");
  if (rt::lock_init(&vm->engine.tuning_lock) != 0) {
    rt::lock_destroy(&vm->dict_lock);
    return init_failed(vm, "vm_init: tuning_lock init failed");
  }

  vm->memory = static_cast<uint8_t*>(vm_host_alloc(vm, VM_MEMORY_SIZE, 8));
  if (!vm->memory) return init_failed(vm, "vm_init: out of host memory");

  vm->dsp = -1;
  vm->rsp = -1;
  vm->here = 0;
  vm->exit_flag = 0;
  vm->abort_flag = 0;
  CfStack& cf = vm->cf;
  cf.cf_top = cf.leave_sp = cf.leave_mark_sp = cf.endof_sp = cf.endof_mark_sp = -1;
  cf.cf_mode_seen = -999;
  VM_TRACE("vm_init: memory=%p here=%zu", static_cast<void*>(vm->memory), vm->here);

  vm_bootstrap_scr(vm);

  vm->state_addr = allot_zero_cell(vm);
  if (vm->state_addr == VM_MEMORY_SIZE) return init_failed(vm, "vm_init: STATE allot failed");
  vm->state_mirror = 0;

  vm->base_addr = allot_zero_cell(vm);
  if (vm->base_addr == VM_MEMORY_SIZE) return init_failed(vm, "vm_init: BASE allot failed");
  vm_set_base(vm, 10);

  vm->hold_addr = vm->here;
  uint8_t* hold = vm_allot(vm, VM_HOLD_SIZE);
  if (!hold) return init_failed(vm, "vm_init: hold buffer allot failed");
  rt::memset(hold, 0, VM_HOLD_SIZE);
  vm->hold_count = 0;

  vm->compile_flag = 0;
  vm->compiling_entry = nullptr;
  vm->latest = nullptr;
  vm->error = 0;
  vm->halt = 0;
  vm->input.length = 0;
  vm->input.pos = 0;
  vm->w = nullptr;

  register_forth79_words(vm);
  allot_input_buffers(vm);

  vm->fence_latest = vm->latest;
  vm->fence_here = vm->here;

  if (init_engine_state(vm) != 0) return -1;
  inner_fast_init(vm);
  return 0;
}

void vm_init_default(VM* vm) { vm_init(vm, nullptr); }

void vm_destroy(VM* vm) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  if (es.hotwords) {
    hotwords_cache_clear(es.hotwords);
    vm_host_free(vm, es.hotwords);
    es.hotwords = nullptr;
  }
  rolling_window_free(&es);
  if (es.learner) {
    l8_free(es.learner);
    vm_host_free(vm, es.learner);
    es.learner = nullptr;
  }
  vm_host_free(vm, es.l8_config);
  es.l8_config = nullptr;

  if (vm->latest) vm_dictionary_free_down_to(vm, nullptr);
  vm_state_stack_free(vm);
  vm_obj_free(vm->xts.slots);
  vm->xts = XtSet{};
  vocab_index_free(&vm->search.context_index);
  vocab_index_free(&vm->search.forth_index);
  vm->search.initialised = 0;

  inner_fast_free(vm);
  vm_host_free(vm, vm->memory);
  vm->memory = nullptr;
  vm->here = 0;
  rt::lock_destroy(&vm->dict_lock);
  rt::lock_destroy(&es.tuning_lock);
  if (es.inference) {
    inference_outputs_free(vm, es.inference);
    es.inference = nullptr;
  }
  if (vm->native_stack.base) {
    pmm_free_pages(reinterpret_cast<uint64_t>(vm->native_stack.base), NATIVE_STACK_PAGES);
    vm->native_stack = VmNativeStack{};
  }
}

HalOps* vm_host(VM* vm) { return vm && vm->host ? vm->host : hal_ops_default(); }

void* vm_host_alloc(VM* vm, uint64_t size, uint64_t align) {
  HalOps* h = vm_host(vm);
  if (size == 0 || !h || !h->alloc) return nullptr;
  return h->alloc(size, align ? align : 8);
}

void* vm_host_calloc(VM* vm, uint64_t n, uint64_t size) {
  if (n == 0 || size == 0 || n > ~0ull / size) return nullptr;
  void* p = vm_host_alloc(vm, n * size, 8);
  if (p) rt::memset(p, 0, n * size);
  return p;
}

void vm_host_free(VM* vm, void* p) {
  HalOps* h = vm_host(vm);
  if (p && h && h->free) h->free(p);
}

uint64_t vm_host_time(VM* vm) {
  HalOps* h = vm_host(vm);
  return h && h->ticks ? h->ticks() : 0;
}

uint8_t* vm_host_ptr(VM* vm, uint64_t addr) { return vm_range_ok(vm, addr, 1) ? vm->memory + addr : nullptr; }

uint64_t vm_vaddr_of(const VM* vm, const void* p) {
  if (!vm || !vm->memory) return VM_MEMORY_SIZE;
  uint64_t off = reinterpret_cast<uint64_t>(p) - reinterpret_cast<uint64_t>(vm->memory);
  return off < VM_MEMORY_SIZE ? off : VM_MEMORY_SIZE;
}

Cell vm_load_cell(VM* vm, uint64_t addr) {
  if (!vm_range_ok(vm, addr, 8) || (addr & 7) != 0) {
    vm_fail(vm, "vm_load_cell: bad/misaligned address %llu", addr);
    return 0;
  }
  Cell v;
  rt::memcpy(&v, vm->memory + addr, 8);
  return v;
}

void vm_store_cell(VM* vm, uint64_t addr, Cell value) {
  if (!vm_range_ok(vm, addr, 8) || (addr & 7) != 0) {
    vm_fail(vm, "vm_store_cell: bad/misaligned address %llu", addr);
    return;
  }
  rt::memcpy(vm->memory + addr, &value, 8);
}

uint8_t vm_load_u8(VM* vm, uint64_t addr) {
  uint8_t* p = vm_host_ptr(vm, addr);
  if (!p) {
    vm_fail(vm, "vm_load_u8: bad address %llu", addr);
    return 0;
  }
  return *p;
}

void vm_store_u8(VM* vm, uint64_t addr, uint8_t value) {
  uint8_t* p = vm_host_ptr(vm, addr);
  if (!p) {
    vm_fail(vm, "vm_store_u8: bad address %llu", addr);
    return;
  }
  *p = value;
}

Cell vm_current_base(VM* vm) {
  if (!vm) return 10;
  if ((vm->base_addr & 7) == 0 && vm_range_ok(vm, vm->base_addr, 8)) {
    Cell b;
    rt::memcpy(&b, vm->memory + vm->base_addr, 8);
    if (b >= 2 && b <= 36) return b;
  }
  if (vm->cached_base >= 2 && vm->cached_base <= 36) return vm->cached_base;
  return 10;
}

void vm_set_base(VM* vm, Cell radix) {
  if (!vm) return;
  if (radix < 2 || radix > 36) radix = 10;
  vm->cached_base = radix;
  if ((vm->base_addr & 7) == 0 && vm_range_ok(vm, vm->base_addr, 8))
    rt::memcpy(vm->memory + vm->base_addr, &radix, 8);
}

uint8_t* vm_allot(VM* vm, uint64_t n) {
  if (!vm || !vm->memory) {
    log_message(LOG_ERROR, "vm_allot: VM or memory is NULL");
    return nullptr;
  }
  VM_TRACE("vm_allot: Requesting %zu bytes, current here=%zu, limit=%d", n, vm->here,
           static_cast<int32_t>(VM_DICT_LIMIT));
  uint64_t next = vm->here + n;
  if (next >= VM_DICT_LIMIT) {
    vm_fail(vm, "Dictionary space full (here=%zu, bytes=%zu, dict_limit=%d)", vm->here, n,
            static_cast<int32_t>(VM_DICT_LIMIT));
    return nullptr;
  }
  uint8_t* p = vm->memory + vm->here;
  vm->here = next;
  VM_TRACE("ALLOT: Allocated %zu bytes at offset %zu (block %d)", n, next - n,
           static_cast<int32_t>(next / VM_BLOCK_SIZE));
  return p;
}

void vm_align(VM* vm) {
  if (!vm || (vm->here & 7) == 0) return;
  uint64_t pad = 8 - (vm->here & 7);
  uint8_t* p = vm_allot(vm, pad);
  if (!p) {
    vm_fail(vm, "vm_align: Out of memory while aligning");
    return;
  }
  rt::memset(p, 0, pad);
  VM_TRACE("vm_align: Added %zu byte(s) of padding", pad);
}

void vm_bootstrap_scr(VM* vm) {
  vm->scr_addr = allot_zero_cell(vm);
  if (vm->scr_addr == VM_MEMORY_SIZE) vm_fail(vm, "vm_bootstrap_scr: SCR allot failed");
}

int32_t vm_install_identity_keys(VM* vm, const uint8_t* seed, const uint8_t* pubkey) {
  if (!vm || !seed || !pubkey || vm->identity_keys_installed) return -1;
  rt::memcpy(vm->identity_seed, seed, 32);
  rt::memcpy(vm->identity_pubkey, pubkey, 32);
  vm->identity_keys_installed = 1;
  return 0;
}

void vm_mark_bootstrap_complete(VM* vm) {
  if (vm) vm->bootstrap_complete = 1;
}

uint8_t* vm_get_block_addr(VM* vm, int32_t block) {
  if (!vm || !vm->memory || block < 0 || block >= VM_MEMORY_BLOCKS) {
    log_message(LOG_ERROR, "vm_get_block_addr: Invalid block number %d", block);
    return nullptr;
  }
  return vm->memory + static_cast<uint64_t>(block) * VM_BLOCK_SIZE;
}

int32_t vm_addr_to_block(VM* vm, const void* p) {
  uint64_t off = vm_vaddr_of(vm, p);
  return off < VM_MEMORY_SIZE ? static_cast<int32_t>(off / VM_BLOCK_SIZE) : -1;
}

void io_init(VM* vm) {
  if (!vm || !vm->memory) {
    log_message(LOG_ERROR, "io_init: VM or VM memory not initialized");
    return;
  }
  rt::memset(vm->memory, 0, VM_MEMORY_SIZE);
  log_message(LOG_INFO, "IO subsystem initialized with %d blocks of %d bytes", VM_MEMORY_BLOCKS,
              static_cast<int32_t>(VM_BLOCK_SIZE));
}

int32_t io_write_block(VM* vm, int32_t block, const uint8_t* data) {
  if (!vm || !vm->memory || !data) {
    log_message(LOG_ERROR, "io_write_block: bad args");
    return -1;
  }
  if (block < 0 || block >= VM_MEMORY_BLOCKS) {
    log_message(LOG_ERROR, "io_write_block: invalid block number %d", block);
    return -1;
  }
  rt::memcpy(vm->memory + static_cast<uint64_t>(block) * VM_BLOCK_SIZE, data, VM_BLOCK_SIZE);
  VM_TRACE("io_write_block: wrote block %d", block);
  return 0;
}

void* vm_obj_alloc(uint64_t n) {
  if (n == 0) return nullptr;
  void* p = kmalloc(n);
  if (p) obj_allocations++;
  return p;
}

void* vm_obj_calloc(uint64_t n, uint64_t size) {
  if (n == 0 || size == 0 || n > ~0ull / size) return nullptr;
  void* p = vm_obj_alloc(n * size);
  if (p) rt::memset(p, 0, n * size);
  return p;
}

void* vm_obj_realloc(void* old, uint64_t n) {
  if (old && n == 0) return nullptr;
  return vm_obj_alloc(n);
}

void vm_obj_free(void* p) {
  if (!p) return;
  kfree(p);
  obj_frees++;
}

void vm_obj_stats(VmObjStats* out) {
  if (!out) return;
  out->allocations = obj_allocations;
  out->frees = obj_frees;
}

uint32_t load_u32(const uint32_t* p) { return *p; }
void store_u32(uint32_t* p, uint32_t value) { *p = value; }
