#pragma once

// Shared pieces of the two probe programs: raw chip commands through the C
// calls, and DIO1 edges turned into bytes on a pipe the program can poll.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "calvor/calvor.h"

namespace probe {

// Sends one transaction and answers what came back.
std::vector<std::uint8_t> cmd(calvor_chip* chip, std::initializer_list<std::uint8_t> bytes);
std::vector<std::uint8_t> cmd(calvor_chip* chip, const std::vector<std::uint8_t>& bytes);
std::uint16_t irq_status(calvor_chip* chip);

// LoRa at 869.475 MHz, SF7, 125 kHz, CR 4/5, 24 preamble symbols, explicit
// header with CRC, 14 dBm, every IRQ on DIO1.
void configure(calvor_chip* chip, std::uint8_t payload_len);

// Opens the station and the chip; exits the process with 2 on failure.
calvor_chip* open(int argc, char** argv);

// Read end of the pipe that receives one byte per DIO1 rise.
int dio1_pipe();

}  // namespace probe
