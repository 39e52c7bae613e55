#ifndef TAVO_EXPORT_H
#define TAVO_EXPORT_H

// The libraries are built with hidden visibility; this marks what they promise.
#define TAVO_EXPORT __attribute__((visibility("default")))

#endif
