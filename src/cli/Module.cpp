// The cli module.
