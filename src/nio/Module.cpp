// The nio module.
