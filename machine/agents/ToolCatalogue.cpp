// The fourteen per-machine tools as agents see them in tools/list, and the instructions initialize
// gives. Built once per process; immutable afterwards.
#include "machine/agents/VMControlServer.h"

namespace brisel {

using nlohmann::json;

namespace {

// Descriptions, schemas and hints of the tools, in the order tools/list gives them. The three exec
// properties whose descriptions differ between the user and administrator tools are added by
// execToolProperties.
const char* const catalogueJSON = R"json(
[
 {
  "name": "brisel_status",
  "description": "Report this VM's control readiness, screen size, coordinate space and capabilities, and which VM it is (vm: id, name, system, systemBuild, hostName, its IPv4 addresses while it runs, and its Brisel Tools). terminalOnly, for a Linux VM without a desktop: the user works in Brisel's terminal (vuzi session brisel, over ssh), while the screen tools see its text console, opening its own window for it behind the user's apps; terminalReady and ownWindow say whether the terminal can connect and that window is open. view, for a Windows VM, or a Linux VM with GPU acceleration: window, or appsOnMac while its apps run as Mac windows (the library's brisel_window), when the screen is the Mac screen's size, with a dark backdrop around the windows. screenTree: whether brisel_tree reads this VM's screen as a tree (Windows with Brisel Tools 0.76, macOS with 0.42 allowed in Accessibility, Linux in GNOME with 0.45), quicker and more exact than screenshots; when it's false, screenTreeNote says why and what to do. sharedFoldersDrive, for a Windows VM whose Brisel Tools (0.58 and later) say it: whether the Brisel drive (Z:), with the shared folders and the agent folder, works (state: ready), or waits for WinFsp, which Brisel Tools download once Windows is online (waiting, downloading, installing, deferred, restart, failed), and next: what to do. agentFolder, while the VM shares it: where the VM sees it (path), usedBytes against limitBytes (1 GB), and full: past the limit the VM can only read it (Windows answers writes there with Access is denied), and next says what to do. displays, while a Windows VM has more than one (its display windows): each one's number, size and place in Windows' desktop; display: the one the screen tools see for this connection.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "display": {
     "type": "integer",
     "minimum": 1,
     "maximum": 4,
     "description": "Which of the VM's displays to see and aim at: 1, the one in the VM's window (the default), or another brisel_status lists (a Windows VM's display windows). This connection's later calls keep it until another is named."
    }
   },
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": true,
   "destructiveHint": false,
   "openWorldHint": false
  }
 },
 {
  "name": "brisel_act",
  "description": "Do actions in the VM, in order, then answer what changed: where the screen changed, the text that showed and went (with references like t12 and positions), and any OS alert or dialog that blocks the screen, with its buttons. Where brisel_status says screenTree, it answers with the focused window's elements instead, as brisel_tree lists them (observe \"tree\", the default there). Actions follow computer use: left_click, right_click, middle_click, double_click, triple_click, mouse_move (coordinate, or target: text on the screen such as {\"text\": \"Save\"}, or a reference), left_click_drag (start_coordinate or from, coordinate or to), left_mouse_down, left_mouse_up, scroll (scroll_direction, scroll_amount), type (text), key (text: \"ctrl+s\", as brisel_key sends it, not through the VM's Mac shortcuts), hold_key, key_down, key_up, wait (duration, or until: \"settled\", {\"text\": ...}, {\"changed\": true}), expect (like wait, but stops the call when it isn't met), screenshot, zoom (region), cursor_position. Brisel waits for a target to show before aiming at it (while the screen changes; wait until text for longer), and after clicks and keys like Return for the screen to settle. The first action that fails stops the rest. Coordinates are the pixels of brisel_screenshot's image. Text is read with OCR: a character alone, such as a calculator's keys, may not be. While a game holds the mouse (it hid the cursor, in Windows), a move to a point turns it as far as from the middle of the screen to there, where it aims; turn in steps, looking after each.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "actions": {
     "type": "array",
     "minItems": 1,
     "maxItems": 50,
     "items": {
      "type": "object",
      "properties": {
       "action": {
        "type": "string",
        "enum": [
         "left_click",
         "right_click",
         "middle_click",
         "double_click",
         "triple_click",
         "mouse_move",
         "left_click_drag",
         "left_mouse_down",
         "left_mouse_up",
         "scroll",
         "type",
         "key",
         "hold_key",
         "key_down",
         "key_up",
         "wait",
         "expect",
         "screenshot",
         "zoom",
         "cursor_position"
        ]
       },
       "coordinate": {
        "type": "array",
        "items": {
         "type": "number"
        },
        "minItems": 2,
        "maxItems": 2,
        "description": "[x, y] in the pixels of brisel_screenshot's image."
       },
       "start_coordinate": {
        "type": "array",
        "items": {
         "type": "number"
        },
        "minItems": 2,
        "maxItems": 2,
        "description": "[x, y] in the pixels of brisel_screenshot's image."
       },
       "target": {
        "anyOf": [
         {
          "type": "string"
         },
         {
          "type": "array",
          "items": {
           "type": "number"
          },
          "minItems": 2,
          "maxItems": 2,
          "description": "[x, y] in the pixels of brisel_screenshot's image."
         },
         {
          "type": "object",
          "properties": {
           "text": {
            "type": "string",
            "minLength": 1,
            "maxLength": 200
           },
           "nth": {
            "type": "integer",
            "minimum": 1
           },
           "within": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 4,
            "maxItems": 4,
            "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
           },
           "near": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 2,
            "maxItems": 2,
            "description": "[x, y] in the pixels of brisel_screenshot's image."
           }
          },
          "required": [
           "text"
          ],
          "additionalProperties": false
         }
        ],
        "description": "What to aim at instead of coordinate: text on the screen, {\"text\": \"Save\"} (with nth, within [x0,y0,x1,y1] or near [x,y] when several match), a reference from an earlier answer, such as \"t12\" for text or \"e12\" for brisel_tree's elements, or [x, y]."
       },
       "from": {
        "anyOf": [
         {
          "type": "string"
         },
         {
          "type": "array",
          "items": {
           "type": "number"
          },
          "minItems": 2,
          "maxItems": 2,
          "description": "[x, y] in the pixels of brisel_screenshot's image."
         },
         {
          "type": "object",
          "properties": {
           "text": {
            "type": "string",
            "minLength": 1,
            "maxLength": 200
           },
           "nth": {
            "type": "integer",
            "minimum": 1
           },
           "within": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 4,
            "maxItems": 4,
            "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
           },
           "near": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 2,
            "maxItems": 2,
            "description": "[x, y] in the pixels of brisel_screenshot's image."
           }
          },
          "required": [
           "text"
          ],
          "additionalProperties": false
         }
        ],
        "description": "What to aim at instead of coordinate: text on the screen, {\"text\": \"Save\"} (with nth, within [x0,y0,x1,y1] or near [x,y] when several match), a reference from an earlier answer, such as \"t12\" for text or \"e12\" for brisel_tree's elements, or [x, y]."
       },
       "to": {
        "anyOf": [
         {
          "type": "string"
         },
         {
          "type": "array",
          "items": {
           "type": "number"
          },
          "minItems": 2,
          "maxItems": 2,
          "description": "[x, y] in the pixels of brisel_screenshot's image."
         },
         {
          "type": "object",
          "properties": {
           "text": {
            "type": "string",
            "minLength": 1,
            "maxLength": 200
           },
           "nth": {
            "type": "integer",
            "minimum": 1
           },
           "within": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 4,
            "maxItems": 4,
            "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
           },
           "near": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 2,
            "maxItems": 2,
            "description": "[x, y] in the pixels of brisel_screenshot's image."
           }
          },
          "required": [
           "text"
          ],
          "additionalProperties": false
         }
        ],
        "description": "What to aim at instead of coordinate: text on the screen, {\"text\": \"Save\"} (with nth, within [x0,y0,x1,y1] or near [x,y] when several match), a reference from an earlier answer, such as \"t12\" for text or \"e12\" for brisel_tree's elements, or [x, y]."
       },
       "text": {
        "type": "string",
        "description": "type: the text to type (a newline is Return). key, hold_key, key_down, key_up: keys such as \"Return\", \"ctrl+s\", \"alt+Tab\", or several with spaces (\"ctrl+a Delete\"). Clicks and scroll: modifiers held, such as \"shift\" or \"ctrl+shift\"."
       },
       "modifiers": {
        "type": "string",
        "description": "Clicks and scroll: modifiers held, such as \"shift\"."
       },
       "repeat": {
        "type": "integer",
        "minimum": 1,
        "maximum": 100
       },
       "duration": {
        "type": "number",
        "minimum": 0,
        "maximum": 30,
        "description": "Seconds: wait, hold_key."
       },
       "durationMs": {
        "type": "integer",
        "minimum": 50,
        "maximum": 5000,
        "description": "left_click_drag: how long the drag takes."
       },
       "scroll_direction": {
        "type": "string",
        "enum": [
         "up",
         "down",
         "left",
         "right"
        ]
       },
       "scroll_amount": {
        "type": "integer",
        "minimum": 1,
        "maximum": 100,
        "description": "Wheel notches, about 3 lines of text each; 3 by default."
       },
       "method": {
        "type": "string",
        "enum": [
         "auto",
         "keys"
        ],
        "description": "type: how to type it."
       },
       "until": {
        "anyOf": [
         {
          "type": "string",
          "enum": [
           "settled"
          ]
         },
         {
          "type": "object",
          "properties": {
           "text": {
            "type": "string",
            "minLength": 1,
            "maxLength": 200
           },
           "gone": {
            "type": "boolean"
           },
           "changed": {
            "type": "boolean"
           },
           "within": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "minItems": 4,
            "maxItems": 4,
            "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
           }
          },
          "additionalProperties": false
         }
        ],
        "description": "\"settled\" (the screen stops changing), {\"text\": \"Saved\"} (it shows; \"gone\": true for it going), or {\"changed\": true}; \"within\" [x0,y0,x1,y1] limits both."
       },
       "timeoutMs": {
        "type": "integer",
        "minimum": 0,
        "maximum": 45000
       },
       "region": {
        "type": "array",
        "items": {
         "type": "number"
        },
        "minItems": 4,
        "maxItems": 4,
        "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
       }
      },
      "required": [
       "action"
      ],
      "additionalProperties": false
     }
    },
    "observe": {
     "type": "string",
     "enum": [
      "changes",
      "text",
      "tree",
      "screenshot",
      "changed_area",
      "none"
     ],
     "description": "What the answer adds after the last action: what changed (the text that showed and went, read with OCR), all text, the focused window's elements and the desktop's (taskbar, menu bar, GNOME Shell) as brisel_tree lists them (tree: where brisel_status says screenTree; when the tree doesn't come, the answer has what changed instead, and says so), a screenshot, a crop of what changed, or none (quickest: where the screen changed, without reading its text or alerts). Default: tree where brisel_status says screenTree, else changes."
    },
    "settle": {
     "type": "boolean",
     "default": true,
     "description": "Wait for the screen to settle after clicks, keys and the last action."
    },
    "lockScreen": {
     "type": "boolean",
     "default": false,
     "description": "The actions are for the guest's lock screen, such as signing in. Without it, Brisel stops before any input while the guest's screen is locked, which would type into its password field."
    },
    "mask": {
     "anyOf": [
      {
       "type": "string",
       "minLength": 1,
       "maxLength": 80
      },
      {
       "type": "boolean"
      }
     ],
     "description": "For actions that move the pointer, click, drag or type: what you're doing (\"Filling in the sign-up form\"), or true. The VM's window on this Mac is masked from this call on, so the user's clicks and keys don't reach the VM, while you keep working: it goes 10 seconds after your last call, or at once with brisel_mask on: false. Not while the user uses the VM beside you, which the answer says."
    },
    "timeoutMs": {
     "type": "integer",
     "minimum": 1000,
     "maximum": 45000,
     "default": 20000
    },
    "display": {
     "type": "integer",
     "minimum": 1,
     "maximum": 4,
     "description": "Which of the VM's displays to see and aim at: 1, the one in the VM's window (the default), or another brisel_status lists (a Windows VM's display windows). This connection's later calls keep it until another is named."
    }
   },
   "required": [
    "actions"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_tree",
  "description": "Read the screen as a tree, without a screenshot or OCR: the first way to see the screen where brisel_status says screenTree, in milliseconds. Its windows front to back (app, title, box, focused, a browser page's address), the elements of the focused window (or the one asked for) with their role, name, value, states and box, and the desktop's own (Windows' taskbar, macOS's menu bar, notifications and Dock, GNOME Shell's top bar, dock, menus and notifications), each with a reference like e12 that brisel_act aims at as target. An OS prompt that takes the input until it's answered (User Account Control, a password or sign-in dialog, the lock screen) comes first, as prompt, with its elements or the buttons read off the screen. Where brisel_status says screenTree: Windows VMs with Brisel Tools 0.76 (UI Automation), macOS VMs with Brisel Tools 0.42 allowed in Accessibility, Linux VMs in GNOME with Brisel Tools 0.45, for apps that use GTK or Qt, and the pages of Brisel OS's Chromium; and phones and tablets of Brisel's Remote section, their apps' views as UI tests see them. Read again after the screen changes: references keep to elements that stay where they were. Positions are the pixels of brisel_screenshot's image. It has only what apps tell the accessibility tree, not what canvases, games, video or pictures show, nor apps that tell it nothing: take a screenshot with brisel_screenshot (region zooms into a window) only when it fails, misses what you need, its answer says so, or acting on it didn't get the result you expected. Each answer that misses something says what to do next.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "window": {
     "type": "string",
     "minLength": 1,
     "maxLength": 32,
     "default": "focused",
     "description": "\"focused\", \"all\" (every window's elements), or a window's id from the list."
    },
    "text": {
     "type": "string",
     "minLength": 1,
     "maxLength": 200,
     "description": "Only the elements whose name, text or value has it."
    },
    "shell": {
     "type": "boolean",
     "default": true,
     "description": "Also the desktop's own elements: Windows' taskbar, macOS's menu bar, notifications and Dock, GNOME Shell."
    },
    "limit": {
     "type": "integer",
     "minimum": 1,
     "maximum": 1000,
     "default": 300,
     "description": "Elements listed at most."
    }
   },
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": true,
   "destructiveHint": false,
   "openWorldHint": false
  }
 },
 {
  "name": "brisel_observe",
  "description": "Read the screen as text, with positions: mode text (every line, with references like t12 to aim at, and its center and size), find (only what matches text), or changes (since this connection last saw it). Also says when an OS alert or dialog blocks the screen. Positions are the pixels of brisel_screenshot's image. Where brisel_status says screenTree, brisel_tree reads the screen quicker and exactly: use it instead. Elsewhere, read the screen here first, and take a screenshot only when the text misses what you need or acting on it didn't get the result you expected.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "mode": {
     "type": "string",
     "enum": [
      "text",
      "find",
      "changes"
     ],
     "default": "text"
    },
    "text": {
     "type": "string",
     "minLength": 1,
     "maxLength": 200,
     "description": "find: what to look for."
    },
    "region": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 4,
     "maxItems": 4,
     "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
    },
    "since": {
     "type": "integer",
     "minimum": 0,
     "description": "changes: since this frame."
    },
    "limit": {
     "type": "integer",
     "minimum": 1,
     "maximum": 500,
     "default": 150
    },
    "display": {
     "type": "integer",
     "minimum": 1,
     "maximum": 4,
     "description": "Which of the VM's displays to see and aim at: 1, the one in the VM's window (the default), or another brisel_status lists (a Windows VM's display windows). This connection's later calls keep it until another is named."
    }
   },
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": true,
   "destructiveHint": false,
   "openWorldHint": false
  }
 },
 {
  "name": "brisel_screenshot",
  "description": "The fallback for seeing the screen: read it as text first (brisel_tree where brisel_status says screenTree, else brisel_observe, and brisel_act's answers), which is quicker and exact. Take a screenshot only when reading text isn't supported or fails, when the text misses what you need (canvases, games, video, pictures), or when acting on the text didn't get the result you expected. Capture the guest display. Its pixels are the coordinates brisel_act and brisel_observe use, of which brisel_mouse_move takes fractions (maxWidth sets that space, 1280 by default). The guest's display follows its window unless the VM has a fixed display (brisel_update_vm's display): then every screenshot has its size, on any Mac screen and in the background. region [x0,y0,x1,y1] zooms into part of it at full resolution without changing the space. marks draws the text references (t12) on it, grid a labelled grid every 100 pixels, pointer where the pointer is. ifChangedSince a frame number answers without an image when nothing changed.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "maxWidth": {
     "type": "integer",
     "minimum": 320,
     "maximum": 2576,
     "default": 1280
    },
    "region": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 4,
     "maxItems": 4,
     "description": "[x0, y0, x1, y1] in the pixels of brisel_screenshot's image."
    },
    "format": {
     "type": "string",
     "enum": [
      "jpeg",
      "png"
     ],
     "default": "jpeg"
    },
    "marks": {
     "type": "boolean",
     "default": false
    },
    "grid": {
     "type": "boolean",
     "default": false
    },
    "pointer": {
     "type": "boolean",
     "default": false
    },
    "ifChangedSince": {
     "type": "integer",
     "minimum": 0
    },
    "display": {
     "type": "integer",
     "minimum": 1,
     "maximum": 4,
     "description": "Which of the VM's displays to see and aim at: 1, the one in the VM's window (the default), or another brisel_status lists (a Windows VM's display windows). This connection's later calls keep it until another is named."
    }
   },
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": true,
   "destructiveHint": false,
   "openWorldHint": false
  }
 },
 {
  "name": "brisel_mouse_move",
  "description": "Move the pointer, one event. x and y are fractions of the screen from its top left, 0 to 1: a point (px, py) of brisel_screenshot's W×H image is x = px/W, y = py/H. A held button drags. While a game holds the mouse (Windows), it turns the game as far as from the middle of the screen to there. Answers once it's sent, without reading the screen; brisel_act aims at text or screenshot pixels and says what changed.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "x": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "y": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "display": {
     "type": "integer",
     "minimum": 1,
     "maximum": 4,
     "description": "Which of the VM's displays to see and aim at: 1, the one in the VM's window (the default), or another brisel_status lists (a Windows VM's display windows). This connection's later calls keep it until another is named."
    }
   },
   "required": [
    "x",
    "y"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_mouse_button",
  "description": "Click, hold (down) or release (up) a button where the pointer is, one event. A held button stays held, across brisel_act calls too, until up or brisel_release_input.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "button": {
     "type": "string",
     "enum": [
      "left",
      "right",
      "middle"
     ]
    },
    "action": {
     "type": "string",
     "enum": [
      "click",
      "down",
      "up"
     ]
    },
    "lockScreen": {
     "type": "boolean",
     "default": false,
     "description": "The input is for the guest's lock screen, such as signing in. Without it, Brisel sends no press while the guest's screen is locked, which would go into its password field."
    }
   },
   "required": [
    "button",
    "action"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_scroll",
  "description": "Scroll by wheel notches where the pointer is, about 3 lines of text each: positive dy scrolls down, positive dx right.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "dx": {
     "type": "integer",
     "minimum": -100,
     "maximum": 100,
     "default": 0
    },
    "dy": {
     "type": "integer",
     "minimum": -100,
     "maximum": 100,
     "default": 0
    }
   },
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_key",
  "description": "Press, hold (down) or release (up) keys, one event: KeyboardEvent.code names such as [ControlLeft, KeyC], or brisel_act's names such as [ctrl, c]. press holds them in order and releases them in reverse. Held keys stay held, across brisel_act calls too, until up or brisel_release_input. Keys are physical: what they type follows the guest's keyboard layout (brisel_act's type types text). They reach the guest as they are, not through the VM's Mac shortcuts: in Windows and Linux, copy is ctrl+c, not cmd+c (cmd is the Windows or Super key).",
  "inputSchema": {
   "type": "object",
   "properties": {
    "keys": {
     "type": "array",
     "items": {
      "type": "string"
     },
     "minItems": 1,
     "maxItems": 8,
     "uniqueItems": true
    },
    "action": {
     "type": "string",
     "enum": [
      "press",
      "down",
      "up"
     ]
    },
    "lockScreen": {
     "type": "boolean",
     "default": false,
     "description": "The input is for the guest's lock screen, such as signing in. Without it, Brisel sends no press while the guest's screen is locked, which would go into its password field."
    }
   },
   "required": [
    "keys",
    "action"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_release_input",
  "description": "Release every key/button held by this client and relinquish its input ownership.",
  "inputSchema": {
   "type": "object",
   "properties": {},
   "required": [],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_mask",
  "description": "Put up an invisible mask over the VM's window on this Mac, or take it down, so the user's clicks, keys and pointer don't reach the VM while you work: the screen looks as before, and the window says you're using the VM, with message. brisel_act's mask puts one up that goes by itself 10 seconds after your last call; this keeps it up until on: false, which also takes brisel_act's down at once. Take it down as soon as you're done. Any click or key of the user's asks them whether to use the VM. If they stop you, the mask goes, your running brisel_act stops, what you hold is released, and your input is refused until they let you continue. If they use it beside you, the mask lifts and you go on, their input reaching the VM too, with no mask until they're done with the VM (brisel_status's mask says which). It takes the VM's input for you, as brisel_act does, and keeps it while it's up. It goes when you take it down, release input or disconnect, or after idleSeconds without a call from you.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "on": {
     "type": "boolean",
     "description": "true puts it up, or changes its message; false takes it down."
    },
    "message": {
     "type": "string",
     "minLength": 1,
     "maxLength": 80,
     "description": "What you're doing, which the window shows: \"Installing Xcode's command line tools\"."
    },
    "idleSeconds": {
     "type": "integer",
     "minimum": 30,
     "maximum": 900,
     "default": 180,
     "description": "It goes by itself after this long without a call from you."
    }
   },
   "required": [
    "on"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": false,
   "openWorldHint": false
  }
 },
 {
  "name": "brisel_exec",
  "description": "Run a CLI command inside this VM as the guest user, without administrator rights where the guest has such a standard token, and answer with its stdout, stderr, exit code and actual user/elevation once it's done (waitSeconds, 10 by default); a longer one answers with a jobId for brisel_exec_result, which reads its output as it comes. No implicit shell or stdin: pass /bin/sh -lc, cmd.exe /c, or powershell.exe explicitly for scripts. Ask before changes to external services. At most two commands run at once. Output as it comes, env, and timeouts up to a day need Brisel Tools 0.34 (macOS), 0.35 (Linux) or 0.37 (Windows), as brisel_status says (execStreaming); older ones take up to 600 seconds and no env.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "command": {
     "type": "string",
     "minLength": 1,
     "maxLength": 4096,
     "description": "The program alone: a name on the PATH (cmd.exe, git) or a full path, spaces and all, unquoted. Its arguments go in args, one string each: {\"command\": \"cmd.exe\", \"args\": [\"/c\", \"dir\"]}. In Windows, a whole command line here with no args runs as Windows' Run would run it."
    },
    "args": {
     "type": "array",
     "items": {
      "type": "string"
     },
     "maxItems": 4096,
     "description": "Arguments, passed as they are. As long as the guest's system takes, with Brisel Tools 0.42 in Windows, 0.36 in macOS and Linux: Windows' command line is 32,766 characters at most, Linux's arguments 128 KiB each, and here 4,096 arguments and 512 KiB in all (96 KiB in Windows). Older Tools take 64 of 8 KiB, 32 KiB in all."
    },
    "cwd": {
     "type": "string",
     "minLength": 1,
     "maxLength": 4096
    },
    "env": {
     "type": "object",
     "maxProperties": 64,
     "additionalProperties": {
      "type": "string",
      "maxLength": 32768
     }
    },
    "timeoutSeconds": {
     "type": "integer",
     "minimum": 1,
     "maximum": 86400,
     "default": 30
    },
    "waitSeconds": {
     "type": "integer",
     "minimum": 0,
     "maximum": 30,
     "default": 10,
     "description": "Answer with the result once it's done, waiting this long at most; else with the jobId, for brisel_exec_result."
    },
    "arch": {
     "type": "string",
     "enum": [
      "arm64",
      "x64"
     ],
     "description": "Run it as this architecture, for a program built for both: Windows' own, such as cmd.exe and powershell.exe, or a macOS universal binary (x64 through Rosetta). Leave it out for the guest's choice, arm64 for those. A program built for one runs only as that. Linux takes only arm64."
    }
   },
   "required": [
    "command"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_exec_admin",
  "description": "Run an administrator CLI command inside this VM using its installed privileged Brisel Tools service. No per-command OS elevation prompt; no unprivileged fallback. Answers as brisel_exec does. Linux/macOS run as root, Windows as the elevated signed-in administrator. macOS privacy permissions remain separate. Arguments are literal; use an explicit shell for scripts. No interactive stdin. Ask before changes to external services. Shares the two-command limit with brisel_exec. Output as it comes, env, and timeouts up to a day need Brisel Tools 0.34 (macOS), 0.35 (Linux) or 0.37 (Windows) (adminExecStreaming in brisel_status); older ones take up to 600 seconds and no env.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "command": {
     "type": "string",
     "minLength": 1,
     "maxLength": 4096,
     "description": "The program alone: a name on the PATH (cmd.exe, git) or a full path, spaces and all, unquoted. Its arguments go in args, one string each: {\"command\": \"cmd.exe\", \"args\": [\"/c\", \"dir\"]}. In Windows, a whole command line here with no args runs as Windows' Run would run it."
    },
    "args": {
     "type": "array",
     "items": {
      "type": "string"
     },
     "maxItems": 4096,
     "description": "Arguments, passed as they are. As long as the guest's system takes, with Brisel Tools 0.42 in Windows, 0.36 in macOS and Linux: Windows' command line is 32,766 characters at most, Linux's arguments 128 KiB each, and here 4,096 arguments and 512 KiB in all (96 KiB in Windows). Older Tools take 64 of 8 KiB, 32 KiB in all."
    },
    "cwd": {
     "type": "string",
     "minLength": 1,
     "maxLength": 4096
    },
    "env": {
     "type": "object",
     "maxProperties": 64,
     "additionalProperties": {
      "type": "string",
      "maxLength": 32768
     }
    },
    "timeoutSeconds": {
     "type": "integer",
     "minimum": 1,
     "maximum": 86400,
     "default": 30
    },
    "waitSeconds": {
     "type": "integer",
     "minimum": 0,
     "maximum": 30,
     "default": 10,
     "description": "Answer with the result once it's done, waiting this long at most; else with the jobId, for brisel_exec_result."
    },
    "arch": {
     "type": "string",
     "enum": [
      "arm64",
      "x64"
     ],
     "description": "Run it as this architecture, for a program built for both: Windows' own, such as cmd.exe and powershell.exe, or a macOS universal binary (x64 through Rosetta). Leave it out for the guest's choice, arm64 for those. A program built for one runs only as that. Linux takes only arm64."
    }
   },
   "required": [
    "command"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "brisel_exec_result",
  "description": "Read a job created by this MCP connection: waitSeconds waits for it to finish (0 by default). Without offsets, a finished job's stdout and stderr are the last 24 KiB of each (truncated says when more came). With stdoutOffset and stderrOffset (bytes, 0 at first), it answers the output from there, up to 64 KiB of each, also while the job runs, and the offsets to read from next; waitSeconds then also ends when more output comes. Once the job has ended, read on until both come back empty. Output comes as the command prints it where brisel_status says execStreaming (or adminExecStreaming), and at the end otherwise. Jobs are kept for 10 minutes after they end or were last read (latest 16). Set cancel=true to request process-tree termination; cancelling is not confirmation until the final result arrives. Suspending, shutting down, restarting or reverting the VM ends its jobs: a read then answers state failed, cancelled true and an error saying how, also on a new connection, for 10 minutes, while the VM's process runs (a Windows VM's saved session keeps them for its resume too). Output is text, where bytes that aren't UTF-8 read as U+FFFD; with encoding base64, stdout and stderr are the bytes as the command wrote them, in base64.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "jobId": {
     "type": "string",
     "format": "uuid"
    },
    "cancel": {
     "type": "boolean",
     "default": false
    },
    "encoding": {
     "type": "string",
     "enum": [
      "text",
      "base64"
     ],
     "default": "text",
     "description": "text, or base64 for the output's bytes as they are."
    },
    "waitSeconds": {
     "type": "integer",
     "minimum": 0,
     "maximum": 30,
     "default": 0
    },
    "stdoutOffset": {
     "type": "integer",
     "minimum": 0,
     "maximum": 1073741824,
     "description": "Where to read stdout from, in bytes."
    },
    "stderrOffset": {
     "type": "integer",
     "minimum": 0,
     "maximum": 1073741824,
     "description": "Where to read stderr from, in bytes."
    }
   },
   "required": [
    "jobId"
   ],
   "additionalProperties": false
  },
  "annotations": {
   "readOnlyHint": false,
   "destructiveHint": true,
   "openWorldHint": true
  }
 }
])json";

void execToolProperties(json& properties, const std::string& home, const std::string& feature) {
    properties["cwd"]["description"] = "Guest working directory; defaults to " + home + ".";
    properties["env"]["description"] =
        "Environment variables for the command, set over those it gets. Needs " + feature + " in brisel_status.";
    properties["timeoutSeconds"]["description"] =
        "Seconds before the command is stopped: at most 600 without " + feature + " in brisel_status.";
}

}  // namespace

const json& VMControlServer::tools() {
    static const json list = [] {
        json tools = json::parse(catalogueJSON);
        for (auto& tool : tools) {
            if (tool["name"] == "brisel_exec") {
                execToolProperties(tool["inputSchema"]["properties"], "the user's home", "execStreaming");
            } else if (tool["name"] == "brisel_exec_admin") {
                execToolProperties(tool["inputSchema"]["properties"], "the administrator account's home",
                                   "adminExecStreaming");
            }
        }
        return tools;
    }();
    return list;
}

const std::string& VMControlServer::instructionsText() {
    static const std::string text =
    "Controls only this VM, once its user allows agent control in Brisel, in the VM's Settings \u203a AI "
    "Agents; or this computer, phone or tablet of Brisel's Remote section, as the server says it. See the"
    " screen as text first, and take a screenshot only as the fallback: text is quicker, exact, and less "
    "to read. Where brisel_status says screenTree (Windows, macOS, Linux in GNOME, phones and tablets), b"
    "risel_tree reads the screen's windows and their elements (role, name, value, states, position) in mi"
    "lliseconds, with references like e12 that brisel_act aims at; elsewhere brisel_observe reads the tex"
    "t on the screen, with positions. Take a screenshot (brisel_screenshot) only when reading text isn't "
    "supported or fails, when the text misses what you need (canvases, games, video, pictures, apps that "
    "tell the accessibility tree nothing), or when acting on the text didn't get the result you expected."
    " Every answer says what to do next. Do GUI work with brisel_act: several actions per call (click, ty"
    "pe whole text, key combos like \"ctrl+s\", drag, scroll, wait until text shows or the screen settles"
    "), aimed at an element (\"e12\"), at text on the screen ({\"text\": \"Save\"}) or at coordinates in "
    "the pixels of brisel_screenshot's image. Each call answers what changed: the focused window's elemen"
    "ts where there's a tree (observe \"tree\", the default there), else the text that showed and went, a"
    "nd any OS alert or dialog that blocks the screen, with its buttons and where they are, so a screensh"
    "ot after each step isn't needed. brisel_mouse_move, brisel_mouse_button, brisel_scroll and brisel_ke"
    "y send one event each (the pointer at fractions of the screen) and don't say what changed. On a phon"
    "e or tablet, a click is a tap, a drag a finger's path (a swipe), the wheel a short swipe, and typing"
    " goes to the field with the focus; the right button is a long press on an iPhone or iPad, and Back o"
    "n Android, whose middle button is Home (the brisel server's brisel_device installs and launches apps"
    " there, reads their logs and crash reports, rotates, pinches and presses buttons). One client contro"
    "ls input at a time; held input and ownership expire after 60 seconds without input. When a brisel_ac"
    "t call moves the pointer, clicks, drags or types, give it mask, saying what you do: the user's click"
    "s and keys can't knock your pointer or steal the keyboard's focus while you work, and the mask goes "
    "10 seconds after your last call (brisel_mask with on: false takes it down at once, when you're done)"
    ". Not for screenshots, reading the screen or commands. brisel_mask keeps a mask up until you take it"
    " down. The user can still stop you, or use the VM beside you (masks then stay down until they're don"
    "e); if they stop you, ask them before going on. brisel_exec runs a guest CLI command and waits for i"
    "ts result (waitSeconds); use it for anything a command can do. brisel_exec_admin runs as administrat"
    "or through the installed guest service; check adminExecutionAvailable in brisel_status. Shell syntax"
    " requires an explicit shell executable. Ask the user before commands that change external services. "
    "When the OS asks for the account's password (an authentication dialog, a keyring's or credential pro"
    "mpt, a lock screen), don't ask the user for it, and don't type one yourself: the brisel server's bri"
    "sel_type_password, where you have it, types the password Brisel keeps once the prompt's password fie"
    "ld has the keyboard focus, and you never see it (brisel_sign_in signs in at sign-in screens, and unl"
    "ocks Linux's lock screen without a password). Otherwise ask the user to type it in the VM's window.";
    return text;
}

}  // namespace brisel
