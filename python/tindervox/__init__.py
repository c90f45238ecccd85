"""The tindervox package as the build lays it out: the extension module `_native` beside this file."""
