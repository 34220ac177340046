#pragma once

// Accounting into the statistics' day and address records and folding them
// together. Plain functions on values, the record first.
//
// Byte counts come from the flow host and from files, so they may be any
// 64-bit value: every sum saturates at the ends of the range instead of
// wrapping.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {

// The address under which a program's addresses beyond the limit are counted.
inline constexpr const char* otherAddresses = "*";
// How many addresses (with "*") a program keeps in a day or span.
inline constexpr size_t addressesPerProgram = 30000;

using AddressTable = std::map<std::string, TrafficReport::RouteBytes>;
using ProgramAddresses = std::map<std::string, AddressTable>;
using CountryBytes = std::map<std::string, TrafficReport::RouteBytes>;
using AddressEntry = std::pair<std::string, TrafficReport::RouteBytes>;

// A record of the day or month with nothing counted.
TrafficReport::Day emptyDay(const std::string& name);
TrafficReport::Addresses emptyAddresses(const std::string& name);
// Whether anything was counted in the record, on any route.
bool hasTraffic(const TrafficReport::Day& day);

int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingSubtract(int64_t a, int64_t b);

// 24 slots with the bytes added to the slot of the hour (clamped to 0…23).
// Slots that are absent or not exactly 24 long start again from zeros.
std::vector<int64_t> addToHour(int64_t bytes, int64_t hour, std::optional<std::vector<int64_t>> slots);

// Adds a connection's new bytes to the day: to the secure or direct total and
// hour by the route's group, always under the program and route, and the
// program's file when the day has none for it yet.
void add(TrafficReport::Day& day, int64_t bytes, const TrafficReport::Connection& connection, int64_t hour);
// Adds a connection's new bytes to the addresses, for the secure and direct
// routes only. A program holding the limit of addresses counts a new address
// under "*"; the country, when known, gets the bytes too.
void add(TrafficReport::Addresses& addresses, int64_t bytes, const TrafficReport::Connection& connection);

// Sums a day into a month: totals, programs, and files (the day's replacing
// the month's). The month's name, hours and merged days are the caller's.
void merge(TrafficReport::Day& month, const TrafficReport::Day& day);
// Sums address tables into `sum`, with no limit; `sum` gains countries only
// when some are given.
void merge(TrafficReport::Addresses& sum, const ProgramAddresses& programs, const std::optional<CountryBytes>& countries);

// The record with every program of more than `limit` addresses cut to its
// `limit` − 1 busiest addresses and "*" holding the bytes of the others.
TrafficReport::Addresses capped(const TrafficReport::Addresses& addresses, size_t limit);
// More bytes over all routes first.
bool byTotalDescending(const AddressEntry& a, const AddressEntry& b);

}  // namespace fenwarden
