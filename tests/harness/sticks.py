"""USB sticks hot-plugged into a running QEMU through QMP (qemu-xhci bus
"xhci.0"): each plug adds a fresh block node for the image file, each pull
removes the device and then its node."""

import time

import qemu


class Sticks:
    def __init__(self, vm):
        self.vm = vm
        self.count = 0

    def plug(self, name, image):
        """Plugs image as the usb-storage device "<name>dev"; returns its node."""
        self.count += 1
        node = "%s%d" % (name, self.count)
        self.vm.qmp("blockdev-add", **{"driver": "raw", "node-name": node,
                                       "file": {"driver": "file", "filename": image}})
        self.vm.qmp("device_add", driver="usb-storage", bus="xhci.0", drive=node, id=name + "dev")
        return node

    def pull(self, name, node=None):
        """Unplugs "<name>dev"; its node, when given, once the device has gone."""
        self.vm.qmp("device_del", id=name + "dev")
        if node is None:
            return
        for _ in range(50):
            try:
                self.vm.qmp("blockdev-del", **{"node-name": node})
                return
            except qemu.HarnessError:
                time.sleep(0.1)
