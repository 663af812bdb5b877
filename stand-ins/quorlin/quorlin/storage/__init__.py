"""Reading and writing Quorlin datasets on disk."""
