// The ssh module.
