/* The icon files, placed in read-only data. The assembler finds them through its include path
   (the repository's icons/ folder). */
#define BLOB(name, file)          \
  .global name##_start;           \
  .global name##_end;             \
  .balign 16;                     \
name##_start:                     \
  .incbin file;                   \
name##_end:

  .section .rodata
BLOB(pelda_icon_window, "icon.png")
BLOB(pelda_icon_default_rgba, "32x32.rgba")
BLOB(pelda_icon_ssh, "tools/ssh.png")
BLOB(pelda_icon_database, "tools/database.png")
BLOB(pelda_icon_markdown, "tools/markdown.png")
  .section .note.GNU-stack,"",@progbits
