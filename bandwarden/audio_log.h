// Log forms of the audio monitor.
#pragma once

#include <string>

namespace bw::audio {

// The local time as the monitor's lines show it ("dd/mm/yyyyThh:mm:ss").
std::string stamp();
// Standard output and the program log (the service parent's form and the form of the
// lines that every mode shows).
void both(int sev, const char16_t* fmt, ...);
// The program log alone (the session monitor's form).
void log_only(int sev, const char16_t* fmt, ...);
// By mode: 1 shows the line on both, any other mode in the program log alone.
void by_mode(unsigned mode, int sev, const char16_t* fmt, ...);

// An empty line, by mode as above.
void empty_line(unsigned mode);

} // namespace bw::audio
