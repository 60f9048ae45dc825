// Fake USB devices for the fake xHCI controller (fake_xhci.h): a generic
// device with descriptors, a boot keyboard with a queue of reports and a
// bulk-only SCSI drive over a byte vector, each with knobs that make it
// misbehave. A device answers control requests and bulk or interrupt
// transfers; an answer may be "pending" until the test lets it go.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace fakexhci {

constexpr uint32_t CC_SUCCESS = 1, CC_TRANSACTION_ERROR = 4, CC_TRB_ERROR = 5, CC_STALL = 6,
                   CC_NO_SLOTS = 9, CC_SLOT_NOT_ENABLED = 11, CC_SHORT_PACKET = 13;

// ---- USB devices --------------------------------------------------------------

struct Setup {
  uint8_t type, request;
  uint16_t value, index, length;
};

// One device's answer to a bulk or interrupt transfer.
struct Xfer {
  bool pending = false;  // nothing to say yet: the TRB stays where it is
  uint32_t code = CC_SUCCESS;
  uint32_t actual = 0;  // bytes moved
};

class Device {
 public:
  virtual ~Device() = default;
  uint32_t speed = 3;  // PORTSC speed code: 1 full, 2 low, 3 high, 4 super
  std::vector<uint8_t> device_desc = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
  std::vector<uint8_t> config_desc;
  uint16_t config_reported_total = 0;  // non-zero: wTotalLength claimed instead of the real size
  uint32_t config_bytes_sent = 0xFFFFFFFF;  // cut every configuration answer to this many bytes
  uint8_t configuration = 0;
  std::vector<Setup> requests;
  uint32_t fail_request = 0xFFFF;  // bRequest answered with a transaction error

  virtual uint32_t control(const Setup& s, std::vector<uint8_t>& data) {
    requests.push_back(s);
    if (s.request == fail_request) return CC_TRANSACTION_ERROR;
    if (s.type == 0x80 && s.request == 6) {
      std::vector<uint8_t> d = (s.value >> 8) == 1 ? device_desc : config_desc;
      if ((s.value >> 8) == 2) {
        if (config_reported_total && d.size() >= 4) {
          d[2] = static_cast<uint8_t>(config_reported_total);
          d[3] = static_cast<uint8_t>(config_reported_total >> 8);
        }
        if (d.size() > config_bytes_sent) d.resize(config_bytes_sent);
      }
      if (d.size() > s.length) d.resize(s.length);
      data = d;
      return CC_SUCCESS;
    }
    if (s.type == 0 && s.request == 9) configuration = static_cast<uint8_t>(s.value);
    return CC_SUCCESS;
  }
  virtual Xfer transfer_out(uint8_t ep, const uint8_t* data, uint32_t len) { return Xfer{true}; }
  virtual Xfer transfer_in(uint8_t ep, uint8_t* buf, uint32_t len) { return Xfer{true}; }
};

// A configuration set: configuration header, then the given descriptors.
inline std::vector<uint8_t> config_set(const std::vector<std::vector<uint8_t>>& parts, uint8_t value = 1) {
  std::vector<uint8_t> out = {9, 2, 0, 0, 1, value, 0, 0x80, 50};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}
inline std::vector<uint8_t> interface_desc(uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto, uint8_t eps) {
  return {9, 4, number, 0, eps, cls, sub, proto, 0};
}
inline std::vector<uint8_t> endpoint_desc(uint8_t address, uint8_t attributes, uint16_t mps, uint8_t interval) {
  return {7, 5, address, attributes, static_cast<uint8_t>(mps), static_cast<uint8_t>(mps >> 8), interval};
}
inline std::vector<uint8_t> hid_desc() { return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0}; }

class Keyboard : public Device {
 public:
  explicit Keyboard(uint8_t interval = 10, uint16_t mps = 8) {
    speed = 1;
    config_desc = config_set({interface_desc(0, 3, 1, 1, 1), hid_desc(), endpoint_desc(0x81, 3, mps, interval)});
  }
  std::deque<std::vector<uint8_t>> reports;
  uint8_t protocol = 1;
  int32_t leds = -1;  // last LED byte, -1 none yet
  uint32_t led_writes = 0;
  bool fail_reads = false;

  uint32_t control(const Setup& s, std::vector<uint8_t>& data) override {
    if (s.type == 0x21 && s.request == 0x0B) protocol = static_cast<uint8_t>(s.value);
    if (s.type == 0x21 && s.request == 0x09 && !data.empty()) {
      leds = data[0];
      led_writes++;
    }
    return Device::control(s, data);
  }
  Xfer transfer_in(uint8_t, uint8_t* buf, uint32_t len) override {
    if (fail_reads) return Xfer{false, CC_TRANSACTION_ERROR, 0};
    if (reports.empty()) return Xfer{true};
    std::vector<uint8_t> r = reports.front();
    reports.pop_front();
    uint32_t n = r.size() < len ? static_cast<uint32_t>(r.size()) : len;
    std::memcpy(buf, r.data(), n);
    return Xfer{false, CC_SUCCESS, n};
  }
};

// A bulk-only SCSI drive over a byte vector.
class Storage : public Device {
 public:
  explicit Storage(uint32_t sector = 512, uint32_t sectors = 4096) : sector_size(sector) {
    speed = 3;
    config_desc = config_set({interface_desc(0, 8, 6, 0x50, 2), endpoint_desc(0x81, 2, 512, 0),
                              endpoint_desc(0x02, 2, 512, 0)});
    disk.assign(static_cast<size_t>(sector) * sectors, 0);
    last_lba = sectors - 1;
  }
  enum Phase { CBW, DATA_IN, DATA_OUT, CSW };
  Phase phase = CBW;
  std::vector<uint8_t> disk;
  uint32_t sector_size;
  uint32_t last_lba;
  // knobs
  int tur_not_ready = 0;  // TEST UNIT READY fails this many times
  int stall_cbw = 0, stall_data = 0, stall_csw = 0;  // the next N of these stages stall
  int stall_cbw_op = -1, stall_cbw_op_count = 0;     // the next N CBWs of this opcode stall
  int32_t csw_tag_delta = 0;
  uint32_t csw_residue = 0;  // reported for commands with a data stage
  bool csw_bad_signature = false;
  bool hold = false;  // data stages stay pending while set
  // what was seen
  std::vector<std::vector<uint8_t>> cbws;
  uint32_t bot_resets = 0, clear_halts = 0;

  uint32_t control(const Setup& s, std::vector<uint8_t>& data) override {
    if (s.type == 0x21 && s.request == 0xFF) {
      bot_resets++;
      phase = CBW;
    }
    if (s.type == 0x02 && s.request == 1) clear_halts++;
    return Device::control(s, data);
  }

  Xfer transfer_out(uint8_t, const uint8_t* data, uint32_t len) override {
    if (phase == CBW) {
      if (stall_cbw > 0) {
        stall_cbw--;
        return Xfer{false, CC_STALL, 0};
      }
      if (len == 31 && data[15] == stall_cbw_op && stall_cbw_op_count > 0) {
        stall_cbw_op_count--;
        return Xfer{false, CC_STALL, 0};
      }
      cbws.emplace_back(data, data + len);
      take_cbw(data, len);
      return Xfer{false, CC_SUCCESS, len};
    }
    if (phase == DATA_OUT) {
      if (hold) return Xfer{true};
      if (stall_data > 0) {
        stall_data--;
        return Xfer{false, CC_STALL, 0};
      }
      uint32_t n = len < out_len ? len : out_len;
      std::memcpy(disk.data() + static_cast<size_t>(out_lba) * sector_size, data, n);
      phase = CSW;
      return Xfer{false, CC_SUCCESS, n};
    }
    return Xfer{true};  // a CBW before the last CSW was read waits for it
  }

  Xfer transfer_in(uint8_t, uint8_t* buf, uint32_t len) override {
    if (phase == DATA_IN) {
      if (hold) return Xfer{true};
      if (stall_data > 0) {
        stall_data--;
        return Xfer{false, CC_STALL, 0};
      }
      uint32_t n = len < data_in.size() ? len : static_cast<uint32_t>(data_in.size());
      std::memcpy(buf, data_in.data(), n);
      phase = CSW;
      return Xfer{false, CC_SUCCESS, n};
    }
    if (phase == CSW) {
      if (stall_csw > 0) {
        stall_csw--;
        return Xfer{false, CC_STALL, 0};
      }
      uint8_t w[13] = {};
      put_le32(w, csw_bad_signature ? 0x12345678u : 0x53425355u);
      put_le32(w + 4, tag + static_cast<uint32_t>(csw_tag_delta));
      put_le32(w + 8, data_len ? csw_residue : 0);
      w[12] = status;
      uint32_t n = len < 13 ? len : 13;
      std::memcpy(buf, w, n);
      phase = CBW;
      return Xfer{false, CC_SUCCESS, n};
    }
    return Xfer{true};
  }

  static void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }

 private:
  uint32_t tag = 0, data_len = 0;
  uint8_t status = 0;
  std::vector<uint8_t> data_in;
  uint32_t out_lba = 0, out_len = 0;

  void take_cbw(const uint8_t* c, uint32_t len) {
    tag = len >= 8 ? (c[4] | (c[5] << 8) | (c[6] << 16) | (uint32_t(c[7]) << 24)) : 0;
    data_len = len >= 12 ? (c[8] | (c[9] << 8) | (c[10] << 16) | (uint32_t(c[11]) << 24)) : 0;
    status = 0;
    phase = CSW;
    if (len != 31) {
      status = 2;
      return;
    }
    const uint8_t* cb = c + 15;
    uint32_t lba = be32(cb + 2);
    uint32_t count = (cb[7] << 8) | cb[8];
    switch (cb[0]) {
      case 0x00:
        if (tur_not_ready > 0) {
          tur_not_ready--;
          status = 1;
        }
        break;
      case 0x25:
        data_in.assign(8, 0);
        for (int i = 0; i < 4; i++) data_in[i] = static_cast<uint8_t>(last_lba >> (24 - 8 * i));
        for (int i = 0; i < 4; i++) data_in[4 + i] = static_cast<uint8_t>(sector_size >> (24 - 8 * i));
        phase = DATA_IN;
        break;
      case 0x28:
        data_in.assign(disk.begin() + static_cast<size_t>(lba) * sector_size,
                       disk.begin() + static_cast<size_t>(lba + count) * sector_size);
        phase = count ? DATA_IN : CSW;
        break;
      case 0x2A:
        out_lba = lba;
        out_len = count * sector_size;
        phase = count ? DATA_OUT : CSW;
        break;
      default:
        status = 1;
        break;
    }
  }
};

}  // namespace fakexhci
