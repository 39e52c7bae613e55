// Wire protocol: framing, transport and payload encoding.
