// Kernel-Zedaru channel negotiation and its Forth policy.
//
// A responder asked for a channel decides with kh_channel_policy, which runs
// its VM's word ZEDARU-CHANNEL-OPEN? ( req-lo req-hi -- f ) on the requester's
// identity; kh_channel_negotiate then opens the channel for both and tells the
// requester (types 21 and 22 with the channel id), or tells it type 23.
#include "kernel_zedaru.h"
#include "forth/vm.h"

int32_t kh_channel_negotiate(VmId responder, VmId requester, int32_t allow) {
  int32_t channel = -1;
  if (allow) {
    channel = kh_channel_open();
    if (channel >= 0 &&
        (kh_channel_subscribe(channel, requester) != 0 || kh_channel_subscribe(channel, responder) != 0)) {
      kh_channel_close(channel);
      channel = -1;
    }
  }
  if (channel < 0) {
    kh_send(responder, requester, KH_MSG_CHANNEL_REFUSED, 0, nullptr, 0);
    return -1;
  }
  kh_send(responder, requester, KH_MSG_CHANNEL_OPENED, static_cast<uint32_t>(channel), nullptr, 0);
  kh_send(responder, requester, KH_MSG_CHANNEL_OPENED_PEER, static_cast<uint32_t>(channel), nullptr, 0);
  return channel;
}

int32_t kh_channel_close_member(VmId id, int32_t channel) {
  if (channel == 0 || !kh_channel_is_member(channel, id)) return -1;
  return kh_channel_close(channel);
}

int32_t kh_channel_policy(VM* vm, VmId requester) {
  if (!vm) return 0;
  static const char kWord[] = "ZEDARU-CHANNEL-OPEN?";
  DictEntry* e = vm_find_word(vm, kWord, sizeof kWord - 1);
  if (!e || !e->handler) return 0;
  DictEntry* saved = vm->w;
  vm->w = e;
  // The halves go in the order the identity stores them: low, then high.
  vm_push(vm, static_cast<Cell>(requester.lo));
  vm_push(vm, static_cast<Cell>(requester.hi));
  e->handler(vm);
  vm->w = saved;
  if (vm->error || vm->dsp < 0) {
    vm->error = 0;
    return 0;
  }
  return vm_pop(vm) != 0 ? 1 : 0;
}
