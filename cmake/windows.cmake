# Windows build settings for veldmark.exe.
