// Which Linux distribution this is, and its major version, from the files in
// which distributions describe themselves and, last, from two commands; the
// daemon reports it as one activity code.
#pragma once

#include <string>

namespace velbox {

// Distribution ids: 1 unknown, 2 Debian, 3 Ubuntu, 4 Fedora, 5 Kubuntu,
// 6 Synology DiskStation, 7 ALT Linux, 8 Knoppix, 9 Linux Mint, 10 Gentoo,
// 11 Arch Linux, 12 Mageia, 13 Mandriva, 14 SUSE, 15 Red Hat, 16 Slackware.
// Never fails; sets `id` to 1 and `major` to 0 first.
void detect_distribution(int& id, unsigned& major);

// "50001" to "50017": the distribution with its major version.
std::string os_activity_code();

} // namespace velbox
