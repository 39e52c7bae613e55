// Placeholder so libquri builds before the resource tree lands.
