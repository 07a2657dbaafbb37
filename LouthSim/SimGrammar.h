// SimGrammar.h : the words that scenario lines and command lines share (numbers,
// times, lists, statuses, clock modes and event fields).  Private to LouthSim's model;
// defined in SimScenario.cpp.  Each parser answers false, most with error set, on a
// word it does not take.
#ifndef LOUTHSIM_SIMGRAMMAR_H
#define LOUTHSIM_SIMGRAMMAR_H

#include "SimModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace louthsim {

// Decimal or 0x hex, at most max; no error text.
bool parseUnsigned(const std::string& s, unsigned long max, unsigned long& out);
// HH:MM:SS, HH:MM:SS.FF or HH:MM:SS:FF with the hour at most maxHour.
bool parseTime(const std::string& s, TimeCode& t, int maxHour, std::string& error);
// A status name or a 16-bit number; no error text.
bool parseStatusWord(const std::string& s, std::uint16_t& out);
// The name of a status word, or null for a word without one.
const char* statusWordName(std::uint16_t word);
bool parseListNumber(const std::string& s, int& n, std::string& error);
// "on" or "off"; no error text.
bool parseOnOff(const std::string& s, bool& out);
bool applyEventKey(SimEvent& e, const std::string& key, const std::string& value, std::string& error);
// "key=value" with a key of at least one byte; no error text.
bool splitKey(const std::string& word, std::string& key, std::string& value);
bool parseEventSpec(const std::vector<std::string>& a, std::size_t from, int& list, SimEvent& e,
                    int* position, std::string& error);
// Sets frames from a[from...]; a time alone keeps the day frames already holds.
bool parseStart(const std::vector<std::string>& a, std::size_t from, std::int64_t& frames,
                std::string& error);
bool parseClockMode(const std::vector<std::string>& a, std::size_t from, ClockMode& mode,
                    double& factor, std::string& error);

} // namespace louthsim

#endif
