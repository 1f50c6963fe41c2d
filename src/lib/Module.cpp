// The lib module.
