// The packet frame: type byte, 16-bit length of the whole packet, payload, trailer 0xA5. Multi-byte
// fields travel in the client's byte order; the server reverses them for a peer of the other order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum PacketType : uint8_t {
    kPacketInitialize = 2,
    kPacketSetup = 3,
    kPacketInstantiate = 4,
    kPacketDeInstantiate = 5,
    kPacketPoke = 6,
    kPacketPeek = 7,
    kPacketTerminate = 16,
    kPacketDrive = 17,
    kPacketError = 19,
    kPacketUnits = 20,
    kPacketAddDSV = 21,
    kPacketRemoveDSV = 22,
    kPacketLoadSample = 23,
    kPacketStartControl = 24,
    kPacketAck = 166,
};

constexpr uint8_t kPacketTrailer = 0xA5;
constexpr size_t kPacketHeader = 3;  // type and length
constexpr size_t kPacketFrame = 4;   // header and trailer
constexpr uint16_t kByteOrderMagic = 0x1234;
constexpr size_t kSampleValuesPerPacket = 100;
constexpr size_t kSampleNameMax = 19;

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

inline uint16_t Get16(const uint8_t *p, int swap) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? Swap16(v) : v;
}

inline void Put16(uint8_t *p, uint16_t v, int swap) {
    if (swap) v = Swap16(v);
    std::memcpy(p, &v, 2);
}

inline float GetFloat(const uint8_t *p, int swap) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = swap ? p[3 - i] : p[i];
    float v;
    std::memcpy(&v, b, 4);
    return v;
}

inline void PutFloat(uint8_t *p, float v, int swap) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    for (int i = 0; i < 4; ++i) p[i] = swap ? b[3 - i] : b[i];
}

// Writes the length field and the trailer of a packet of the given whole length.
inline void FinishPacket(uint8_t *packet, uint16_t length, int swap) {
    Put16(packet + 1, length, swap);
    packet[length - 1] = kPacketTrailer;
}
