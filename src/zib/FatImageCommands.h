// Commands on FAT disk images (one FAT12/16/32 volume of 512-byte sectors in a host file):
// create a formatted image, copy one file out or in, unpack the whole tree into a host
// directory or pack a host directory tree into the image. No device is needed.
//
// Paths inside the image begin with the drive prefix "0:" ("0:/DIR/NAME.EXT"). Names read from
// an image are checked before they become host names: an entry whose name is not a valid 8.3
// short name is skipped with a message, and every host path is confined to the destination.
// Host files are written beside their target and renamed into place.
//
// Each returns 0 on success and -1 on failure, with its messages on standard output.
#pragma once

#include <string>

namespace Vermila
{
class FatFS;
}

int img_create(const std::string& image, const std::string& sizeText);
int img_extract(const std::string& image, const std::string& name, std::string target);
int img_copy(const std::string& image, const std::string& source, std::string target);
int img_unpack(const std::string& image, const std::string& directory);
int img_pack(const std::string& image, const std::string& directory);

// Copies the image directory `source` ("0:" for the root) below the host directory
// `destination`, depth first; false when the walk had to stop, a file was cut short or an entry
// was skipped (a name that is no short name, a directory entry that loops back). The host files
// are renamed into place unflushed: the caller flushes the destination's file system
// (Util::syncFileSystem) before it reports them written.
bool img_unpack_dir(Vermila::FatFS& volume, const std::string& source, const std::string& destination);

// A FAT short name as the image stores it: 1-8 characters, optionally '.' and 1-3 more, none of
// them a control character, blank, '/', '\\' or one of "*+,:;<=>?[]|\x7F; never "." or "..".
bool isValidShortName(const std::string& name);
