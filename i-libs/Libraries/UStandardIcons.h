// UStandardIcons: the system's built-in icon set. The icons are BMP files in an SFS archive that
// the program carries as its resource SFS_ICONS of type DATA (packed from resources/icons at build
// time, registered by InitStandardIcons). Any part of the system asks for an icon by name and gets
// it as an IBitmap at the pixel density it paints at; the 63 most recently loaded icons stay
// cached. The image collection of all icons serves the standard-icon image list (CSIImageList).
//
// Threads: StandardIconExists, GetStandardIcon and ClearStandardIconCache may be called from any
// thread (one spin lock guards the archive's opening and the cache; an icon is decoded outside
// it). A bitmap belongs to one thread at a time: the cached icons are the main thread's, and
// another thread gets bitmaps of its own. The collection belongs to the main thread.
#pragma once

#include <vector>

#include "Libraries/UGraphicUtils.h"
#include "platform/gui/ImgList.h"

namespace vt {

class TSFSObject;

// Opens the archive over the resource once (nothing when the program has no such resource: then
// every lookup finds nothing). The icon module is always the program itself.
void OpenStandardIcons();
// True when the name is not empty and the archive holds a file of that name (ignoring case).
bool StandardIconExists(const String& name);
// The icon of that name (the cache is searched case-sensitively, the archive is not), or nil.
// At 96 ppi on the main thread the cached bitmap itself, shared with every other caller: draw it,
// never change it. At any other ppi a nameless clone resized to ppi × size div 96. Off the main
// thread the result is always the caller's own bitmap (at 96 ppi decoded anew, named), never a
// cached one. A cached icon found past position 32 moves to the front.
Ref<IBitmap> GetStandardIcon(const String& name, int32_t ppi);
// Releases every cached icon.
void ClearStandardIconCache();
// The image collection of every icon of the archive, built on first call and kept until
// shut-down (main thread).
TImageCollection* StandardIconCollection();
// Fills a new collection: one item per file of the archive's root in archive order, named the
// file name without extension in upper case; a bitmap that is not 32-bit becomes 32-bit with
// alpha 0 where it has the colour of its bottom-left pixel. The caller owns the result.
TImageCollection* BuildStandardIconCollection();

// The cached icons' names, front first (for tests and diagnostics).
std::vector<String> StandardIconCacheNames();

// Module start-up (registers the embedded archive, makes the empty cache) and shut-down (frees
// the archive, the cache and the collection).
void InitStandardIcons();
void FiniStandardIcons();

}  // namespace vt
