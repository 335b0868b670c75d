// The stand-in's form of an image's resource section. A shared object carries its
// resources as one exported directory, `winplat_image_resources`, that the build
// generates from the files it names (platform/windows/resources.cmake); FindResourceW
// and its companions read the directory of the module they are given. A resource is
// named by a string or by a number (MAKEINTRESOURCE), its type likewise.
//
// An instrumentation manifest travels as the type "WEVT_TEMPLATE", number 1, as on the
// platform; in this form it is the manifest's XML itself, which the event log reads
// (winevt.h), not the message compiler's binary template.
#pragma once

#include <cstdint>

struct winplat_resource_entry {
    const char16_t* type_name; // null: type_id
    uint16_t type_id;
    const char16_t* name; // null: id
    uint16_t id;
    const unsigned char* data;
    uint32_t size;
};

struct winplat_resource_directory {
    uint32_t magic; // kWinplatResourceMagic
    uint32_t count;
    const winplat_resource_entry* entries;
};

constexpr uint32_t kWinplatResourceMagic = 0x43525352; // "RSRC"
#define WINPLAT_RESOURCE_DIRECTORY_SYMBOL "winplat_image_resources"
