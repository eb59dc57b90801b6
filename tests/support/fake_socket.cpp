// placeholder: the fake TAsyncSocket
