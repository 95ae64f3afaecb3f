// The cloud-placeholder test for a caller that knows what kind of file system holds the
// file. A size without allocated blocks means "content not here" only where online-only
// files exist (cloud drives, which live on FUSE and network mounts); on a local file system
// it is an ordinary sparse file, such as a disk image made with `truncate -s 10G`. The
// plain is_cloud_placeholder (classify.h) is the answer where the kind is not known.
//
// Thread-safety: pure functions.
#pragma once

#include "pilvar/util/classify.h"

namespace pilvar {

enum class PlaceholderFs {
  possible,    // online-only files may live here, or it cannot be told
  impossible,  // a local file system
};

// On a file system where placeholders are possible, is_cloud_placeholder(st); elsewhere
// only the dataless flag counts.
bool is_cloud_placeholder(const StatusRecord& st, PlaceholderFs fs);

}  // namespace pilvar
