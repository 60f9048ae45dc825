// Virtio-input keyboard. The driver is not built yet: no device is ever set up,
// so no interrupt is routed and the ring stays empty.
#include "drevalcore/virtio_input.h"

void virtio_input_irq() {}
void virtio_input_put_key(uint16_t, int32_t) {}
int32_t virtio_input_get_key(uint16_t*, int32_t*) { return 0; }
uint32_t virtio_input_intid() { return 0; }
