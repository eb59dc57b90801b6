// placeholder: the scripted SMTP server
