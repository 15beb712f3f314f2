// The animated frame buffer arrives with the animation subsystem.
